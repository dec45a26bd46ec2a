import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

Item {
    id: host
    width: 900
    height: 1400

    Component {
        id: responderComponent
        ScriptedAccountResponder {}
    }

    Component {
        id: pagesComponent
        DesktopAccountSettings {
            width: host.width
            height: host.height
        }
    }

    ChangeWaitTestCase {
        name: "DesktopAccountSettings"
        when: windowShown

        property var model: null
        property var responder: null
        property var pages: null

        readonly property string otpauth: "otpauth://totp/VorlenFile:someone?secret=JBSWY3DPEHPK3PXP&issuer=VorlenFile"

        function init() {
            host.width = 900
            testApplicationState.set(Qt.ApplicationActive)
            model = testAccountModels.create()
            responder = createTemporaryObject(responderComponent, host, { model: model })
            responder.answer("profile", { ok: true, body: { username: "someone",
                                                            email: "someone@example.test" } })
            responder.answer("mfa.status", { ok: true, body: { totp_enabled: false,
                                                               unused_recovery_code_count: 0 } })
            pages = createTemporaryObject(pagesComponent, host, { account: model })
            verify(pages !== null)
            tryVerify(function () { return model.readStates["profile"] === "ready" }, 5000, "profile")
        }

        function cleanup() {
            testApplicationState.set(Qt.ApplicationActive)
            if (pages)
                pages.destroy()
            pages = null
            if (model)
                model.destroy()
            model = null
        }

        // Lets every pending layout pass run first, so a click lands where the item is drawn.
        function settle(item) {
            for (let round = 0; round < 10; ++round) {
                const pending = []
                const visit = function (node) {
                    if (isPolishScheduled(node))
                        pending.push(node)
                    for (let i = 0; i < node.children.length; ++i)
                        visit(node.children[i])
                }
                visit(item)
                if (pending.length === 0)
                    return
                pending.forEach(function (node) { waitForItemPolished(node) })
            }
        }

        function click(item, x, y) {
            settle(item.Window.window ? item.Window.window.contentItem : host)
            if (x === undefined)
                mouseClick(item)
            else
                mouseClick(item, x, y)
        }

        function child(name) {
            const found = findChild(pages, name)
            verify(found !== null, name)
            return found
        }

        function show(section, operation) {
            click(child("desktopAccountNav_" + section))
            tryCompare(pages, "currentSection", section)
            tryVerify(function () { return model.readStates[operation] === "ready" }, 5000, operation)
        }

        function verification() {
            return child("desktopAccountVerificationDialog")
        }

        function verificationChild(name) {
            const found = findChild(verification().contentItem, name)
            verify(found !== null, name)
            return found
        }

        function discard() {
            return child("desktopAccountDiscardDialog")
        }

        function typeInto(field, text) {
            field.forceActiveFocus()
            field.text = text
        }

        // Security with TOTP off, through "Set up authenticator" and the password.
        function enrol() {
            show("security", "mfa.status")
            responder.answer("mfa.enroll", { ok: true, body: { otpauth_uri: otpauth,
                                                               manual_entry_key: "JBSWY3DPEHPK3PXP" } })
            click(child("desktopSetupAuthenticator"))
            tryCompare(verification(), "opened", true)
            tryCompare(pages, "requirementsReady", true)
            const password = verificationChild("accountCurrentPassword")
            verify(password.visible)
            verify(!verificationChild("desktopAccountAuthenticationCode").visible)
            typeInto(password, "current secret")
            click(verificationChild("desktopAccountVerifySubmit"))
            tryCompare(verification(), "visible", false)
            tryCompare(child("desktopEnrollmentPanel"), "visible", true)
        }

        function recoveryCodesOnScreen() {
            enrol()
            responder.answer("mfa.confirm", { ok: true, body: { recovery_codes: ["aaaa-1111", "bbbb-2222"] } })
            typeInto(child("desktopEnrollmentCode"), "123456")
            click(child("desktopConfirmAuthenticator"))
            tryCompare(child("desktopRecoveryCodesCard"), "visible", true)
        }

        function test_narrow_layout() {
            verify(child("desktopAccountSidebar").visible)
            verify(!child("desktopAccountCompactNav_profile").visible)
            host.width = 679
            tryCompare(child("desktopAccountSidebar"), "visible", false)
            verify(child("desktopAccountCompactNav_deletion").visible)
            host.width = 680
            tryCompare(child("desktopAccountSidebar"), "visible", true)
        }

        function test_the_discard_dialog() {
            click(child("desktopEditUsername"))
            const field = child("accountUsernameInput")
            tryCompare(field, "text", "someone")
            verify(!pages.dirty)
            verify(!child("desktopSaveUsername").enabled)
            typeInto(field, "   ")
            verify(!child("desktopSaveUsername").enabled)
            typeInto(field, " renamed ")
            verify(pages.dirty)
            click(child("desktopAccountNav_sessions"))
            tryCompare(discard(), "opened", true)
            compare(findChild(discard().contentItem, "confirmActionTitle").text,
                    "Discard unsaved changes?")
            click(findChild(discard().contentItem, "confirmActionCancel"))
            tryCompare(discard(), "visible", false)
            compare(pages.currentSection, "profile")
            compare(field.text, " renamed ")
            click(child("desktopAccountNav_sessions"))
            tryCompare(discard(), "opened", true)
            click(findChild(discard().contentItem, "confirmActionConfirm"))
            tryCompare(pages, "currentSection", "sessions")
            compare(field.text, "")
            compare(pages.activeEditor, "")
        }

        function test_a_username_is_sent_untrimmed_and_closes_its_editor() {
            click(child("desktopEditUsername"))
            typeInto(child("accountUsernameInput"), " renamed ")
            responder.holding = true
            click(child("desktopSaveUsername"))
            const sent = responder.commands[responder.commands.length - 1]
            compare(sent.operation, "username")
            compare(sent.parameters, { username: " renamed " })
            // Busy with the editor's own operation: leaving does not ask.
            verify(!pages.dirty)
            const reads = responder.count("profile")
            responder.release()
            tryCompare(pages, "activeEditor", "")
            tryVerify(function () { return responder.count("profile") === reads + 1 })
        }

        function test_codes_on_screen_ask_before_leaving() {
            enrol()
            compare(child("desktopEnrollmentQrCode").uri, otpauth)
            compare(child("desktopManualSetupKey").text, "JBSWY3DPEHPK3PXP")
            verify(pages.dirty)
            verify(!child("desktopEditPassword").enabled)
            click(child("desktopAccountNav_profile"))
            tryCompare(discard(), "opened", true)
            compare(findChild(discard().contentItem, "confirmActionTitle").text,
                    "Leave without saving your codes?")
            compare(findChild(discard().contentItem, "confirmActionMessage").text,
                    "Authenticator setup keys and recovery codes will be cleared when you leave.")
            click(findChild(discard().contentItem, "confirmActionConfirm"))
            tryCompare(pages, "currentSection", "profile")
            compare(model.enrollment["manual_entry_key"], undefined)
        }

        function test_verification_fields_per_requirement_data() {
            return [
                { tag: "password with TOTP and no unused codes", totp: true, unused: 0,
                  open: "desktopEditPassword", action: "password",
                  password: true, code: true, methods: [] },
                { tag: "password with TOTP and unused codes", totp: true, unused: 3,
                  open: "desktopEditPassword", action: "password",
                  password: true, code: true, methods: ["Authenticator code", "Recovery code"] },
                { tag: "revoke with TOTP off", totp: false, unused: 0,
                  open: "revoke", action: "sessions.revoke",
                  password: true, code: false, methods: [] },
                { tag: "revoke with TOTP on", totp: true, unused: 2,
                  open: "revoke", action: "sessions.revoke", password: false, code: true,
                  methods: ["Password", "Authenticator code", "Recovery code"] }
            ]
        }

        function test_verification_fields_per_requirement(data) {
            responder.answer("mfa.status", { ok: true, body: { totp_enabled: data.totp,
                                                               unused_recovery_code_count: data.unused } })
            responder.answer("sessions", { ok: true, body: { complete: true, truncated: false,
                sessions: [{ id: "s2", region: "us", current: false, user_agent: "Other",
                             last_seen_at: 1700000000 }] } })
            if (data.open === "revoke") {
                model.refresh("mfa.status")
                tryVerify(function () { return model.readStates["mfa.status"] === "ready" }, 5000, "mfa.status")
                show("sessions", "sessions")
                click(child("desktopRevokeSession_0"))
            } else {
                show("security", "mfa.status")
                click(child("desktopEditPassword"))
                typeInto(child("desktopNewPassword"), "new secret")
                verify(!child("desktopSavePassword").enabled)
                typeInto(child("desktopConfirmPassword"), "new secret")
                click(child("desktopSavePassword"))
            }
            tryCompare(verification(), "opened", true)
            tryCompare(pages, "requirementsReady", true)
            compare(pages.pendingAction, data.action)
            compare(verificationChild("accountCurrentPassword").visible, data.password)
            compare(verificationChild("desktopAccountAuthenticationCode").visible, data.code)
            const labels = []
            ;["password", "totp", "recovery_code"].forEach(function (method) {
                const button = findChild(verification().contentItem, "desktopAccountMethod_" + method)
                if (button && button.visible)
                    labels.push(button.text)
            })
            compare(labels, data.methods)
            if (data.methods.length > 0)
                verify(findChild(verification().contentItem, "desktopAccountMethod_totp").primary)
            click(verificationChild("desktopAccountVerifyCancel"))
            tryCompare(verification(), "visible", false)
            compare(pages.pendingAction, "")
        }

        function test_revoking_this_device_does_not_re_read_data() {
            return [
                { tag: "this device", index: 0, current: true, rereads: 0 },
                { tag: "another session", index: 1, current: false, rereads: 1 }
            ]
        }

        function test_revoking_this_device_does_not_re_read(data) {
            responder.answer("sessions", { ok: true, body: { complete: true, truncated: false,
                sessions: [
                    { id: "s1", region: "eu", current: true, user_agent: "<b>This</b> one",
                      last_seen_at: 1700000000 },
                    { id: "s2", region: "us", current: false, user_agent: "",
                      last_seen_at: 0 },
                    { region: "us", current: false }
                ] } })
            show("sessions", "sessions")
            compare(child("desktopRevokeSession_0").text, "Sign out this device")
            compare(child("desktopRevokeSession_1").text, "Revoke session")
            verify(!child("desktopRevokeSession_2").enabled)
            compare(findChild(child("desktopSession_1"), "desktopSessionLastActive").text,
                    "Last activity unavailable")
            responder.answer("sessions.revoke", { ok: true, body: { current: data.current } })
            click(child("desktopRevokeSession_" + data.index))
            tryCompare(verification(), "opened", true)
            tryCompare(pages, "requirementsReady", true)
            typeInto(verificationChild("accountCurrentPassword"), "current secret")
            const reads = responder.count("sessions")
            click(verificationChild("desktopAccountVerifySubmit"))
            tryCompare(verification(), "visible", false)
            const sent = responder.commands.filter(function (c) {
                return c.operation === "sessions.revoke"
            })[0]
            compare(sent.parameters.region, data.index === 0 ? "eu" : "us")
            compare(sent.parameters.session_id, data.index === 0 ? "s1" : "s2")
            tryVerify(function () { return model.feedback["operation"] === "sessions.revoke" })
            wait(0)
            wait(0)
            compare(responder.count("sessions"), reads + data.rereads)
        }

        function deletionFacts(overrides) {
            const facts = { action: "close_account",
                            impact: { personal_vaults: 1, owned_teams: 0, owned_team_vaults: 0,
                                      owned_team_members: 0 },
                            credential_methods: ["password"],
                            request: { state: "none" } }
            return Object.assign(facts, overrides || {})
        }

        function test_deletion_status_rows_data() {
            const now = Math.floor(Date.now() / 1000)
            return [
                { tag: "row 3 awaiting e-mail", facts: deletionFacts({
                      request: { state: "awaiting_confirmation", confirmation_expires_at: now + 3600 } }),
                  text: "Check your email to confirm deletion. Your account remains available until you confirm. Keep the email to check progress afterward.",
                  ready: false, support: false },
                { tag: "row 4 expired link", facts: deletionFacts({
                      request: { state: "awaiting_confirmation", confirmation_expires_at: now - 3600 } }),
                  text: "Your confirmation link has expired. Review the impact and request a new email.",
                  ready: true, support: false },
                { tag: "row 11 negative count", facts: deletionFacts({
                      impact: { personal_vaults: -1, owned_teams: 0, owned_team_vaults: 0,
                                owned_team_members: 0 } }),
                  text: "Deletion is currently unavailable. Refresh the status or contact support for help.",
                  ready: false, support: true },
                { tag: "row 11 fractional count", facts: deletionFacts({
                      impact: { personal_vaults: 1.5, owned_teams: 0, owned_team_vaults: 0,
                                owned_team_members: 0 } }),
                  text: "Deletion is currently unavailable. Refresh the status or contact support for help.",
                  ready: false, support: true },
                { tag: "row 11 text count", facts: deletionFacts({
                      impact: { personal_vaults: "1", owned_teams: 0, owned_team_vaults: 0,
                                owned_team_members: 0 } }),
                  text: "Deletion is currently unavailable. Refresh the status or contact support for help.",
                  ready: false, support: true },
                { tag: "row 11 unknown method", facts: deletionFacts({
                      credential_methods: ["password", "fingerprint"] }),
                  text: "Deletion is currently unavailable. Refresh the status or contact support for help.",
                  ready: false, support: true }
            ]
        }

        function test_deletion_status_rows(data) {
            responder.answer("deletion.status", { ok: true, body: data.facts })
            show("deletion", "deletion.status")
            compare(child("accountDeletionStatus").text, data.text)
            compare(child("accountDeletionImpact").visible, data.ready)
            compare(child("accountDeletionSupport").visible, data.support)
            if (data.support) {
                let asked = 0
                pages.openSupport.connect(function () { ++asked })
                click(child("accountDeletionSupport"))
                compare(asked, 1)
            }
        }

        function test_deletion_facts_changed_while_verifying_row_12() {
            responder.answer("deletion.status", { ok: true, body: deletionFacts() })
            show("deletion", "deletion.status")
            compare(child("accountDeletionImpactText").text,
                    "Personal vaults: 1\nOwned teams: 0\nTeam vaults: 0\nTeam members losing access: 0")
            const request = child("accountDeletionRequest")
            verify(!request.enabled)
            click(child("accountDeletionAcknowledgement"))
            tryCompare(request, "enabled", true)
            responder.answer("deletion.status", { ok: true, body: deletionFacts({
                impact: { personal_vaults: 2, owned_teams: 0, owned_team_vaults: 0,
                          owned_team_members: 0 } }) })
            click(request)
            tryCompare(verification(), "visible", false)
            compare(child("accountDeletionStatus").text,
                    "Account details changed. Review the updated impact before requesting confirmation.")
            verify(!child("accountDeletionAcknowledgement").checked)
            compare(responder.count("deletion.request"), 0)
        }

        function test_hiding_the_application_drops_the_setup_key() {
            enrol()
            click(child("desktopConfirmAuthenticator"))
            testApplicationState.set(Qt.ApplicationHidden)
            tryCompare(child("desktopEnrollmentPanel"), "visible", false)
            compare(model.enrollment["manual_entry_key"], undefined)
            verify(!verification().visible)
        }

        function test_hiding_the_application_keeps_hidden_codes() {
            recoveryCodesOnScreen()
            const area = child("desktopRecoveryCodes")
            compare(area.text, "aaaa-1111\nbbbb-2222")
            compare(area.opacity, 1)
            verify(child("desktopCopyRecoveryCodes").enabled)
            testApplicationState.set(Qt.ApplicationHidden)
            tryCompare(area, "opacity", 0)
            verify(child("desktopRecoveryCodesCard").visible)
            verify(!child("desktopCopyRecoveryCodes").enabled)
            verify(!child("desktopDownloadRecoveryCodes").enabled)
            compare(model.recoveryCodes.length, 2)
            testApplicationState.set(Qt.ApplicationActive)
            tryCompare(area, "opacity", 1)
            verify(child("desktopCopyRecoveryCodes").enabled)
            const reads = responder.count("mfa.status")
            click(child("desktopSavedRecoveryCodes"))
            tryCompare(child("desktopRecoveryCodesCard"), "visible", false)
            tryVerify(function () { return responder.count("mfa.status") === reads + 1 })
        }

        function test_a_sign_out_returns_to_profile_with_everything_cleared() {
            enrol()
            model.reset()
            tryCompare(pages, "currentSection", "profile")
            compare(pages.activeEditor, "")
            compare(pages.pendingAction, "")
            verify(!pages.dirty)
            verify(!discard().visible)
            verify(!verification().visible)
        }

        function test_a_service_error_with_markup_shows_literally() {
            responder.answer("mfa.status", { ok: false, error: "<b>Service</b> <a href='x'>down</a>" })
            click(child("desktopAccountNav_security"))
            tryVerify(function () { return model.readStates["mfa.status"] === "error" }, 5000, "mfa.status")
            const status = child("desktopAccountStatusText")
            compare(status.text, "<b>Service</b> <a href='x'>down</a>")
            compare(status.textFormat, Text.PlainText)
            verify(child("desktopAccountRetry").visible)
        }
    }
}
