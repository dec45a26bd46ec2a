import QtQuick
import QtTest
import VorlenFile.Desktop 254.0
import "../teams/TeamsTestSupport.js" as Support

// The Vault Intake page: the header signed in and out, the public card through its states
// (empty, loaded with its chips, required fields, waiting for verification), the access code
// passed only to an intake that asks for one, and the vault's own intake rows.
Item {
    width: 1280
    height: 800

    VaultTestCase {
        id: test
        name: "VaultIntakePanel"

        Component {
            id: intakesComponent
            ListModel {}
        }

        function intake(overrides) {
            return Object.assign({ vaultIntakeId: "vi-1", name: "Client uploads", status: "Active", routeLabel: "Public",
                                   metaLabel: "3 uploads", publicUrl: "https://vault.example.invalid/i/abc",
                                   instructions: "Upload signed forms.", detail: "Sender note required - Human verification",
                                   active: true }, overrides || {})
        }
        function loadedIntake(overrides) {
            return Object.assign({ vaultPublicVaultIntakeLoaded: true, vaultPublicVaultIntakeName: "Acme intake",
                                   vaultPublicVaultIntakeDetail: "Active - Sender note - Access code - Verification",
                                   vaultPublicVaultIntakeInstructions: "Send your invoices.",
                                   vaultPublicVaultIntakeRequireSenderNote: true,
                                   vaultPublicVaultIntakeRequireAccessCode: true,
                                   vaultPublicVaultIntakeNeedsBrowserVerification: true,
                                   vaultPublicVaultIntakeAllowDirectoryUploads: true,
                                   vaultPublicVaultIntakeMaxUploadSizeText: "100.0 MiB" }, overrides || {})
        }
        function show(overrides, rows, options) {
            const model = createTemporaryObject(intakesComponent, test)
            for (const row of rows || [])
                model.append(row)
            make(Object.assign({ signedIn: true, vaultUnlocked: true, vaultActiveWorkspaceId: "vault-a",
                                 vaultIntakes: model, vaultIntakeCount: (rows || []).length }, overrides || {}), options)
            screen.showPanel("vault_intake")
            waitForFrame(host.contentItem)
        }
        function panel() { return item("vaultIntakePanel") }
        function intakeRows() { return Support.findAll(panel(), "vaultIntakeRow") }
        function part(row, name) {
            const found = findChild(row, name)
            verify(found, name)
            return found
        }

        function test_signed_out_still_sends() {
            show({ signedIn: false }, [intake()])
            verify(panel().visible)
            compare(item("vaultIntakeSubtitle").text, "Collect encrypted files directly into a Vault")
            compare(item("vaultIntakeRefresh").visible, false)
            compare(item("vaultIntakeReviewUploads").visible, false)
            compare(item("vaultIntakeEmpty").visible, false)
            panel().linkField.text = "https://vault.example.invalid/i/abc"
            mouseClick(item("publicVaultIntakeLoad"))
            compare(calls("vaultLoadPublicVaultIntake"), [["vaultLoadPublicVaultIntake", "https://vault.example.invalid/i/abc"]])
            Object.assign(fake, loadedIntake({ vaultPublicVaultIntakeRequireSenderNote: false,
                                               vaultPublicVaultIntakeRequireAccessCode: false }))
            compare(item("publicVaultIntakeSelectFiles").enabled, true)
        }

        function test_empty_card() {
            show()
            compare(item("publicVaultIntakeName").text, "Send to Vault Intake")
            compare(item("publicVaultIntakeDetail").text, "Paste a Vault Intake link")
            compare(item("publicVaultIntakeOpen").visible, false)
            compare(item("publicVaultIntakeRequirements").visible, false)
            compare(item("publicVaultIntakeFields").visible, false)
            compare(item("publicVaultIntakeActionRow").visible, false)
            compare(item("publicVaultIntakeError").visible, false)
            fake.vaultPublicVaultIntakeError = "That Vault Intake link is not valid."
            compare(item("publicVaultIntakeError").visible, true)
        }

        function test_link_field_data() {
            return [
                { tag: "spaces", text: "   ", load: false },
                { tag: "garbage", text: "not a link", load: true },
                { tag: "empty", text: "", load: false }
            ]
        }

        function test_link_field(data) {
            show()
            const field = panel().linkField
            field.text = data.text
            compare(item("publicVaultIntakeLoad").enabled, data.load)
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(calls("vaultLoadPublicVaultIntake"), [["vaultLoadPublicVaultIntake", data.text]])
        }

        function test_loaded_with_every_chip() {
            show(loadedIntake())
            verify(Qt.colorEqual(item("publicVaultIntakeCard").border.color, screen.accentColor))
            compare(item("publicVaultIntakeName").text, "Acme intake")
            compare(item("publicVaultIntakeDetail").text, "Active - Sender note - Access code - Verification")
            compare(item("publicVaultIntakeInstructions").text, "Send your invoices.")
            verify(item("publicVaultIntakeOpen").visible)
            const chips = ["chipSenderNote", "chipAccessCode", "chipVerification", "chipFolders", "chipMaxUpload"]
                .map(name => item(name))
            compare(chips.map(chip => chip.visible), [true, true, true, true, true])
            compare(chips.map(chip => chip.text), ["Sender note required", "Access code required",
                                                   "Browser verification required", "Folder uploads allowed", "Max 100.0 MiB"])
            verify(Qt.colorEqual(chips[2].chipColor, DesktopTheme.warning))
            verify(Qt.colorEqual(chips[3].chipColor, DesktopTheme.info))
            verify(Qt.colorEqual(chips[4].chipColor, DesktopTheme.muted))
            compare(item("senderNoteChip").text, "Required")
            compare(panel().senderNoteField.placeholderText, "Add the note requested by the owner")
            verify(item("publicVaultIntakeAccessCodeColumn").visible)
            verify(item("publicVaultIntakeSelectFolder").visible)
            mouseClick(item("publicVaultIntakeOpen"))
            compare(calls("vaultOpenPublicVaultIntake").length, 1)
        }

        function test_required_fields_data() {
            return [
                { tag: "both missing", note: "", code: "", missing: true },
                { tag: "note of spaces", note: "   ", code: "1234", missing: true },
                { tag: "code of spaces", note: "Invoices", code: "  ", missing: true },
                { tag: "both given", note: "Invoices", code: "1234", missing: false }
            ]
        }

        function test_required_fields(data) {
            show(loadedIntake())
            panel().senderNoteField.text = data.note
            panel().accessCodeField.text = data.code
            const status = item("publicVaultIntakeStatus")
            compare(status.text, data.missing ? "Complete required fields to continue" : "Verification opens after file selection")
            verify(Qt.colorEqual(status.color, DesktopTheme.warning))
            compare(item("publicVaultIntakeSelectFiles").enabled, !data.missing)
            compare(item("publicVaultIntakeSelectFolder").enabled, !data.missing)
        }

        function test_loopback_and_plain_intakes_data() {
            return [
                { tag: "loopback with verification", values: { vaultPublicVaultIntakeNeedsBrowserVerification: false,
                    vaultPublicVaultIntakeRequireSenderNote: false, vaultPublicVaultIntakeRequireAccessCode: false },
                  verificationChip: false, status: "", block: true, folder: true },
                { tag: "no folders", values: { vaultPublicVaultIntakeAllowDirectoryUploads: false },
                  verificationChip: true, status: "Complete required fields to continue", block: true, folder: false },
                { tag: "no rules at all", values: { vaultPublicVaultIntakeNeedsBrowserVerification: false,
                    vaultPublicVaultIntakeRequireSenderNote: false, vaultPublicVaultIntakeRequireAccessCode: false,
                    vaultPublicVaultIntakeAllowDirectoryUploads: false, vaultPublicVaultIntakeMaxUploadSizeText: "" },
                  verificationChip: false, status: "", block: false, folder: false }
            ]
        }

        function test_loopback_and_plain_intakes(data) {
            show(loadedIntake(data.values))
            compare(item("chipVerification").visible, data.verificationChip)
            compare(item("publicVaultIntakeStatus").text, data.status)
            compare(item("publicVaultIntakeRequirements").visible, data.block)
            compare(item("publicVaultIntakeSelectFolder").visible, data.folder)
            verify(item("publicVaultIntakeDetail").text.indexOf("Verification") >= 0)
            if (data.status === "")
                verify(Qt.colorEqual(item("publicVaultIntakeStatus").color, DesktopTheme.muted))
        }

        function test_verification_pending() {
            show(loadedIntake({ vaultPublicVaultIntakeVerificationPending: true }))
            for (const name of ["publicVaultIntakeLink", "publicVaultIntakeLoad", "publicVaultIntakeSenderNote",
                                "publicVaultIntakeAccessCode", "publicVaultIntakeSelectFiles", "publicVaultIntakeSelectFolder"])
                compare(item(name).enabled, false, name)
            compare(item("chipVerification").text, "Browser verification waiting")
            compare(item("publicVaultIntakeStatus").text, "Browser verification waiting")
            compare(item("publicVaultIntakeSelectFiles").text, "Waiting")
            verify(item("publicVaultIntakeReopenVerification").visible)
            mouseClick(item("publicVaultIntakeReopenVerification"))
            compare(calls("vaultReopenPublicVaultIntakeVerification").length, 1)
            fake.vaultPublicVaultIntakeVerificationPending = false
            compare(item("publicVaultIntakeReopenVerification").visible, false)
            compare(item("publicVaultIntakeSelectFiles").text, "Select Files")
        }

        function test_loading_state() {
            show(loadedIntake({ vaultPublicVaultIntakeLoading: true }))
            compare(item("publicVaultIntakeLoad").text, "Loading")
            for (const name of ["publicVaultIntakeLink", "publicVaultIntakeSenderNote", "publicVaultIntakeSelectFiles"])
                compare(item(name).enabled, false, name)
            compare(item("publicVaultIntakeName").text, "Acme intake")
        }

        function test_fields_grid_columns_data() {
            return [
                { tag: "759", width: 759, columns: 1 },
                { tag: "760", width: 760, columns: 2 }
            ]
        }

        function test_fields_grid_columns(data) {
            show(loadedIntake(), [], { windowWidth: data.width })
            compare(screen.width, data.width)
            compare(item("publicVaultIntakeFields").columns, data.columns)
        }

        // The panel hands the dialogs the note as typed, and the code only to an intake that
        // asks for one.
        function test_access_code_goes_only_to_an_intake_that_asks() {
            show(loadedIntake({ vaultPublicVaultIntakeNeedsBrowserVerification: false }))
            panel().senderNoteField.text = " from Ana "
            panel().accessCodeField.text = "secret-1"
            const files = dialog("publicVaultIntakeUploadDialog")
            mouseClick(item("publicVaultIntakeSelectFiles"))
            tryCompare(files, "visible", true)
            compare(files.senderNote, " from Ana ")
            compare(files.accessCode, "secret-1")
            files.close()
            tryCompare(files, "visible", false)

            // Another intake, whose owner did not ask for a code, is loaded.
            fake.vaultPublicVaultIntakeRequireAccessCode = false
            fake.vaultPublicVaultIntakeName = "Other owner"
            compare(panel().accessCodeField.text, "secret-1")
            mouseClick(item("publicVaultIntakeSelectFiles"))
            tryCompare(files, "visible", true)
            compare(files.senderNote, " from Ana ")
            compare(files.accessCode, "")
            files.close()
            tryCompare(files, "visible", false)

            const folder = dialog("publicVaultIntakeFolderUploadDialog")
            mouseClick(item("publicVaultIntakeSelectFolder"))
            tryCompare(folder, "visible", true)
            compare(folder.accessCode, "")
            compare(folder.senderNote, " from Ana ")
            folder.close()
            tryCompare(folder, "visible", false)
        }

        function test_header_signed_in_data() {
            return [
                { tag: "no intakes", rows: 0, loading: false, error: "", empty: true, refresh: "Refresh", refreshOn: true },
                { tag: "loading", rows: 0, loading: true, error: "", empty: false, refresh: "Loading", refreshOn: false },
                { tag: "error", rows: 0, loading: false, error: "Select a Vault workspace first.", empty: false,
                  refresh: "Refresh", refreshOn: true },
                { tag: "two intakes", rows: 2, loading: false, error: "", empty: false, refresh: "Refresh", refreshOn: true }
            ]
        }

        function test_header_signed_in(data) {
            const rows = []
            for (let i = 0; i < data.rows; ++i)
                rows.push(intake({ vaultIntakeId: "vi-" + i }))
            show({ vaultAdminLoading: data.loading, vaultAdminError: data.error }, rows)
            compare(item("vaultIntakeSubtitle").text, data.rows + " owned intake(s)")
            compare(item("vaultIntakeEmpty").visible, data.empty)
            compare(item("vaultIntakeRefresh").text, data.refresh)
            compare(item("vaultIntakeRefresh").enabled, data.refreshOn)
            compare(intakeRows().length, data.rows)
            if (data.refreshOn) {
                mouseClick(item("vaultIntakeRefresh"))
                compare(calls("vaultRefreshPanel").pop(), ["vaultRefreshPanel", "vault_intake", true])
            }
            mouseClick(item("vaultIntakeReviewUploads"))
            compare(screen.activePanel, "browser")
        }

        function test_intake_rows_data() {
            return [
                { tag: "ACTIVE", row: intake({ status: "ACTIVE" }), border: "line", subtitle: "ACTIVE - Public - 3 uploads" },
                { tag: "empty status", row: intake({ status: "", routeLabel: "", metaLabel: "" }), border: "line",
                  subtitle: "Active" },
                { tag: "paused", row: intake({ status: "paused", active: false }), border: "danger",
                  subtitle: "paused - Public - 3 uploads" },
                { tag: "no link", row: intake({ publicUrl: "", detail: "", instructions: "" }), border: "line",
                  subtitle: "Active - Public - 3 uploads", noLink: true }
            ]
        }

        function test_intake_rows(data) {
            show({}, [data.row])
            const row = intakeRows()[0]
            verify(Qt.colorEqual(row.border.color, data.border === "line" ? DesktopTheme.line : DesktopTheme.dangerSurface))
            compare(part(row, "vaultIntakeRowSubtitle").text, data.subtitle)
            compare(part(row, "vaultIntakeCopyLink").enabled, !data.noLink)
            compare(part(row, "vaultIntakeOpenLink").enabled, !data.noLink)
            compare(part(row, "vaultIntakeLinkLine").visible, !data.noLink)
            compare(part(row, "vaultIntakeDetailLine").visible, !data.noLink)
            compare(part(row, "vaultIntakeInstructionsLine").visible, !data.noLink)
            if (!data.noLink) {
                mouseClick(part(row, "vaultIntakeCopyLink"))
                mouseClick(part(row, "vaultIntakeOpenLink"))
                compare(calls("vaultCopyVaultIntakeLink"), [["vaultCopyVaultIntakeLink", "vi-1"]])
                compare(calls("vaultOpenVaultIntake"), [["vaultOpenVaultIntake", "vi-1"]])
            }
        }
    }
}
