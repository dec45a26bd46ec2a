import QtQuick
import QtTest
import VorlenFile.Desktop 254.0

// Whatever the controller or the agent sends is shown as plain text: a walk over the screen,
// its settings panel, the context popup and every dialog, fed markup; and hostile texts keep
// the dialogs inside the window.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultOutsideText"

        readonly property string markup: "<img src=\"http://127.0.0.1:9/x.png\"><b>bold</b>&amp;"

        function fedWith(text, overrides) {
            qmlTestSetup.setVaultWorkspaceRows([
                { workspace_id: "vault-a", vault_id: "v-a", name: text, scope_label: text,
                  secondary: text, storage_current_size_label: text }
            ], "vault-a")
            qmlTestSetup.setVaultEntryRows([
                { object_id: "obj-a", name: text, type: "file", type_label: text, note: text,
                  metadata_available: true },
                { object_id: "obj-b", name: text, type: "folder", type_label: text, metadata_available: true }
            ], "", [])
            make(Object.assign({
                vaultWorkspaces: qmlTestSetup.vaultModel("vaultWorkspaces"),
                vaultEntries: qmlTestSetup.vaultModel("vaultEntries"),
                vaultWorkspaceCount: 1, vaultEntryCount: 2, vaultUnlocked: true,
                signedIn: true, vaultActiveWorkspaceId: "vault-a", vaultSettingsLoaded: true,
                vaultActiveWorkspaceName: text, vaultActiveWorkspaceDetail: text, vaultStorageText: text,
                vaultSettingsDisplayName: text, vaultBrandingDisplayName: text, vaultBrandingLogoText: text,
                vaultIntakeInstructions: text, vaultIntakeNotifyTargetsText: text, vaultIntakeMaxUploadSizeText: text,
                vaultSettingsVaultIntake: true, vaultSettingsPendingDelete: false, vaultSettingsFullyDeletedAt: text,
                vaultAdminError: text, vaultError: text, vaultUnlockError: text,
                vaultFolderUploadPreviewReady: true, vaultFolderUploadPreviewFolderPath: text,
                vaultFolderUploadPreviewDestination: text, vaultFolderUploadPreviewTotalSizeText: text,
                vaultFolderUploadPreviewSkippedCount: 2, vaultFolderUploadPreviewSamplePaths: [text, text],
                vaultSyncTrashSummary: text, vaultSyncTrashError: text, vaultSyncTrashBatches: 1,
                vaultSyncTrashBatchList: [{ batch_id: "b1", label: text, relativePaths: [text] }],
                vaultCreateTargets: [{ workspaceId: "team-1", name: text, kind: "team", badge: text, roleLabel: text,
                                       isOwner: true, detail: text, requiresUnlockedKeyMaterial: true }],
                standInResults: { vaultPrepareVaultDeleteAction: true }
            }, overrides || {}))
        }

        function walk(node, seen) {
            if (!node)
                return
            if (node.textFormat !== undefined && typeof node.text === "string" && node.text.indexOf(markup) >= 0) {
                seen.push(node.objectName || String(node))
                compare(node.textFormat, Text.PlainText, node.objectName || String(node))
            }
            const children = node.children || []
            for (let i = 0; i < children.length; ++i)
                walk(children[i], seen)
            if (node.contentItem && node.contentItem.parent !== node)
                walk(node.contentItem, seen)
        }

        function walkDialog(name, opener) {
            const frame = dialog(name)
            if (opener)
                opener()
            else
                frame.open()
            tryCompare(frame, "opened", true)
            const seen = []
            walk(frame.contentItem, seen)
            verify(seen.length > 0, name)
            frame.close()
            tryCompare(frame, "visible", false)
            return seen
        }

        function test_outside_text_is_plain() {
            fedWith(markup)
            screen.activePanel = "settings"
            const seen = []
            walk(screen, seen)
            for (const name of ["settingsSubtitle", "vaultBrandingLogoLine", "vaultErrorBoxText"])
                verify(seen.includes(name), name)
            screen.activePanel = "browser"
            const browserSeen = []
            walk(item("browserPanel"), browserSeen)
            for (const name of ["vaultWorkspaceName", "vaultWorkspaceStorage", "vaultWorkspaceDetail",
                                "entryRowName", "entryRowDetail", "vaultErrorBoxText"])
                verify(browserSeen.includes(name), name)
            mouseClick(item("vaultBrowserContextButton"))
            tryCompare(item("vaultBrowserContextPopup"), "opened", true)
            const popupSeen = []
            walk(item("vaultBrowserContextPopup").contentItem, popupSeen)
            walk(item("vaultBrowserContextButton"), popupSeen)
            verify(popupSeen.includes("vaultContextDetail"))
            verify(popupSeen.includes("vaultBrowserContextName"))
            item("vaultBrowserContextPopup").close()

            walkDialog("unlockDialog")
            walkDialog("vaultFolderUploadConfirmDialog")
            walkDialog("vaultDeleteActionDialog", () => screen.openVaultDeleteActionDialog())
            walkDialog("vaultSyncTrashRestoreDialog")
            walkDialog("vaultSyncTrashEmptyDialog")
            walkDialog("createVaultDialog", () => {
                dialog("createVaultDialog").open()
            })
            fake.vaultVerificationExport = { operation_id: "op", error: markup, completed: false }
            fake.vaultStateChanged()
            tryCompare(dialog("verificationExportProgress"), "opened", true)
            const progressSeen = []
            walk(dialog("verificationExportProgress").contentItem, progressSeen)
            verify(progressSeen.includes("verificationExportMessage"))
            fake.vaultVerificationExport = {}
            dialog("verificationExportProgress").close()
        }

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

        // The tools and pages that show rows of the agent's: share links, activity, intakes, the
        // trail, the selection card and the move dialog's folders, all fed the same text.
        function toolsFedWith(text) {
            fedWith(text, {
                vaultActiveCanWrite: true, vaultKeyMaterialUnlocked: true,
                vaultBreadcrumbItems: [{ objectId: "r", label: text, current: false }, { objectId: "c", label: text, current: true }],
                vaultSearchQuery: text,
                vaultSelectedObjectCount: 1, vaultSelectedObjectId: "obj-a", vaultSelectedObjectName: text,
                vaultSelectedObjectsSummary: text,
                vaultSelectedObjectDetailRows: [{ label: text, value: text, shortValue: text, fullValue: text,
                                                  expandable: false, monospace: false, wrap: true }],
                verificationExportsEnabled: true, vaultVerificationExportUnavailableReason: text,
                vaultMoveObjectName: text, vaultMoveDestinationPath: text, vaultMoveDestinationError: text,
                vaultMoveDestinationBreadcrumbItems: [{ objectId: "r", label: text, current: true }],
                vaultMoveDestinationFolders: listOf([{ objectId: "m1", name: text, detail: text }]),
                vaultShareLinks: listOf([{ shareLinkId: "s1", targetName: text, targetType: "file", targetPath: text,
                                           status: text, createdAt: text, expiresAt: text, objectCount: 1,
                                           downloadCount: 0, maxDownloads: 0, canRevoke: true, active: true }]),
                vaultShareLinkCount: 1,
                vaultActivity: listOf([{ title: text, body: text, when: text, userEmail: text, bytesDeltaText: text,
                                         transferActivity: false, targetName: text, detail: text }]),
                vaultActivityCount: 1, vaultActivityPage: 1,
                vaultIntakes: listOf([{ vaultIntakeId: "vi", name: text, status: text, routeLabel: text, metaLabel: text,
                                        publicUrl: text, instructions: text, detail: text, active: true }]),
                vaultIntakeCount: 1,
                vaultPublicVaultIntakeLoaded: true, vaultPublicVaultIntakeName: text, vaultPublicVaultIntakeDetail: text,
                vaultPublicVaultIntakeInstructions: text, vaultPublicVaultIntakeMaxUploadSizeText: text,
                vaultPublicVaultIntakeError: text, vaultPublicVaultIntakeRequireSenderNote: true
            })
        }

        function test_tools_and_pages_show_outside_text_plain() {
            toolsFedWith(markup)
            waitForFrame(host.contentItem)
            const browserSeen = []
            walk(item("browserPanel"), browserSeen)
            for (const name of ["breadcrumbLabel", "selectedTitle", "selectedDetailLabel", "selectedDetailValue"])
                verify(browserSeen.includes(name), name)
            compare(item("vaultSearchField").text, markup)
            fake.vaultBreadcrumbItems = []
            fake.vaultBreadcrumbText = markup
            const titleSeen = []
            walk(item("browserPanel"), titleSeen)
            verify(titleSeen.includes("vaultBreadcrumbTitle"))

            mouseClick(item("fileActionsButton"))
            tryCompare(item("fileActionsMenu"), "opened", true)
            compare(item("exportReasonItem").text, markup)
            const reasonSeen = []
            walk(item("exportReasonItem"), reasonSeen)
            verify(reasonSeen.length > 0)
            item("fileActionsMenu").close()

            for (const [panel, names] of [["links", ["shareLinkName", "shareLinkSummary", "shareLinkCreated",
                                                     "shareLinkExpires", "shareLinkPath"]],
                                          ["activity", ["activityHeadline", "activityDescription", "activityWhen",
                                                        "activityBytes"]],
                                          ["vault_intake", ["publicVaultIntakeName", "publicVaultIntakeDetail",
                                                            "publicVaultIntakeInstructions", "publicVaultIntakeError",
                                                            "vaultIntakeName", "vaultIntakeRowSubtitle", "vaultIntakeLinkLine",
                                                            "vaultIntakeDetailLine", "vaultIntakeInstructionsLine"]]]) {
                screen.activePanel = panel
                waitForFrame(host.contentItem)
                const seen = []
                walk(screen, seen)
                for (const name of names)
                    verify(seen.includes(name), panel + ": " + name)
            }
            screen.activePanel = "browser"

            const deleteSeen = walkDialog("deleteDialog", () => screen.openDeleteDialog(false))
            verify(deleteSeen.includes("deleteSummary"))
            const shareSeen = walkDialog("shareDialog", () => screen.openShareDialog())
            verify(shareSeen.includes("shareObjectName"))
            fake.vaultMoveMode = true
            tryCompare(dialog("vaultMoveDestinationDialog"), "opened", true)
            const moveSeen = []
            walk(dialog("vaultMoveDestinationDialog").contentItem, moveSeen)
            for (const name of ["moveDestinationTitle", "moveDestinationPath", "moveDestinationFolderName",
                                "moveDestinationFolderDetail", "vaultErrorBoxText"])
                verify(moveSeen.includes(name), name)
            fake.vaultMoveMode = false
            tryCompare(dialog("vaultMoveDestinationDialog"), "visible", false)
        }

        function test_hostile_texts_keep_tools_in_the_window_data() {
            return test_hostile_texts_keep_dialogs_in_the_window_data()
        }

        function test_hostile_texts_keep_tools_in_the_window(data) {
            toolsFedWith(data.text)
            for (const [name, opener] of [["renameDialog", () => screen.openRenameDialog()],
                                          ["deleteDialog", () => screen.openDeleteDialog(false)],
                                          ["shareDialog", () => screen.openShareDialog()],
                                          ["vaultMoveDestinationDialog", () => { fake.vaultMoveMode = true }]]) {
                const frame = dialog(name)
                opener()
                settle(frame)
                verify(frame.x >= 0 && frame.x + frame.width <= host.width, name)
                verify(frame.y >= 0 && frame.y + frame.height <= host.height, name)
                if (name === "vaultMoveDestinationDialog")
                    fake.vaultMoveMode = false
                else
                    frame.close()
                tryCompare(frame, "visible", false)
            }
            verify(item("browserPanel").width <= host.width + 0.5)
            compare(item("selectedTitle").lineCount, 1)
            for (const panel of ["links", "activity", "vault_intake"]) {
                screen.activePanel = panel
                waitForFrame(host.contentItem)
                verify(screen.width <= host.width + 0.5, panel)
            }
            screen.activePanel = "links"
            compare(findChild(item("shareLinksPanel"), "shareLinkName").lineCount, 1)
            screen.activePanel = "activity"
            compare(findChild(item("activityPanel"), "activityHeadline").lineCount, 1)
        }

        function cleanupTestCase() {
            qmlTestSetup.setVaultWorkspaceRows([], "")
            qmlTestSetup.setVaultEntryRows([], "", [])
        }

        function test_hostile_texts_keep_dialogs_in_the_window_data() {
            return [
                { tag: "huge", text: "x".repeat(10000) },
                { tag: "line breaks", text: "first line\nsecond line\n" + "word ".repeat(300) },
                { tag: "bidirectional override", text: "\u202Egnol " + "y".repeat(3000) + "\u202C tail" }
            ]
        }

        function test_hostile_texts_keep_dialogs_in_the_window(data) {
            fedWith(data.text)
            for (const name of ["vaultFolderUploadConfirmDialog", "vaultDeleteActionDialog", "vaultSyncTrashRestoreDialog",
                                "vaultSyncTrashEmptyDialog", "unlockDialog"]) {
                const frame = dialog(name)
                if (name === "vaultDeleteActionDialog")
                    screen.openVaultDeleteActionDialog()
                else
                    frame.open()
                tryCompare(frame, "opened", true)
                verify(frame.x >= 0 && frame.x + frame.width <= host.width, name)
                verify(frame.y >= 0 && frame.y + frame.height <= host.height, name)
                frame.close()
                tryCompare(frame, "visible", false)
            }
            // The browser's rows elide what they cannot fit.
            const entryName = findChild(item("vaultEntryList"), "entryRowName")
            verify(entryName)
            compare(entryName.lineCount, 1)
            verify(item("browserPanel").width <= host.width + 0.5)
            screen.activePanel = "settings"
            const panel = item("vaultSettingsPanel")
            verify(panel.width <= host.width + 0.5)
            compare(item("settingsSubtitle").lineCount, 1)
        }
    }
}
