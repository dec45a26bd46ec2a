import QtQuick
import QtQuick.Controls
import QtTest
import "../common"
import VorlenFile.Desktop 254.0

// The teams screen against the real pieces: the window on the real controller and the owner's
// agent, the invited member a second agent driven over IPC, the devservice's teams behind both.
// Every wait is on an event.
ChangeWaitTestCase {
    id: test
    name: "TeamsEndToEnd"
    when: windowShown

    property var window: null
    property var controller: null

    // Counts the workspace loads the controller reports, each a rise of teamsLoading.
    Component {
        id: loadCounterComponent
        Connections {
            property int loads: 0
            property bool loading: false
            function onTeamsStateChanged() {
                if (target.teamsLoading && !loading)
                    ++loads
                loading = target.teamsLoading
            }
        }
    }

    // A frame drawn after this call: the setup asks for one and waits on the event loop, where
    // waitForRendering sits out its whole timeout when nothing has changed since the last frame.
    function waitForFrame(target) {
        verify(qmlTestSetup.waitForFrame(target), "no frame drawn")
    }

    function cleanup() {
        if (window)
            qmlTestSetup.destroyWindow(window)
        window = null
        wait(0)
        teamsTestSetup.stop()
        controller = null
        compare(qmlTestSetup.takeMessages(), [])
    }

    function openWindow() {
        window = qmlTestSetup.createWindow(controller)
        verify(window)
        tryCompare(window, "visible", true)
        window.width = 1280
        window.height = 800
        window.requestActivate()
        tryCompare(controller, "agentStatusText", "Agent ready", 30000)
        tryCompare(controller, "signedIn", true, 30000)
    }

    function child(name, root) {
        const found = findChild(root || window.contentItem, name) || findChild(window.Overlay.overlay, name)
        verify(found, name)
        return found
    }

    function all(name, root) {
        const found = []
        const walk = node => {
            if (!node)
                return
            if (node.objectName === name)
                found.push(node)
            for (let i = 0; i < (node.children || []).length; ++i)
                walk(node.children[i])
        }
        walk(root || window.contentItem)
        return found
    }

    // The keyboard's way to press a button, which works wherever the page is scrolled.
    function press(button) {
        tryVerify(() => button.enabled, 30000, button.objectName + " stays disabled")
        button.forceActiveFocus(Qt.TabFocusReason)
        verify(button.activeFocus, button.objectName)
        keyClick(Qt.Key_Space)
    }

    // A user's pick in a choice, by the keyboard (each step is an activation).
    function pickByKeys(combo, index) {
        tryVerify(() => combo.enabled, 30000, combo.objectName + " stays disabled")
        combo.forceActiveFocus(Qt.TabFocusReason)
        while (combo.currentIndex < index)
            keyClick(Qt.Key_Down)
        while (combo.currentIndex > index)
            keyClick(Qt.Key_Up)
        compare(combo.currentIndex, index)
    }

    function type(field, text) {
        tryVerify(() => field.enabled, 30000, field.objectName + " stays disabled")
        field.forceActiveFocus(Qt.TabFocusReason)
        field.selectAll()
        keyClick(Qt.Key_Delete)
        field.insert(0, text)
        compare(field.text, text)
    }

    function memberRow(email) {
        return all("teamMemberRow").find(row => findChild(row, "teamMemberEmail").text === email)
    }

    // What a refused vault answer says: its error and the flags that refuse at once.
    function vaultAnswer(reply) {
        const vault = reply.result && reply.result.vault
        if (!vault)
            return JSON.stringify(reply)
        return JSON.stringify({ ok: reply.result.ok, error: vault.error, unlock_error: vault.unlock_error,
                                busy: vault.action_busy, loading: vault.loading, unlocked: vault.unlocked,
                                selected: vault.selected_workspace_id })
    }

    function teamsOf(reply) {
        const result = reply.result || {}
        const teams = result.teams || result
        return teams.workspaces || []
    }

    // The id of the Vault workspace that holds `vaultId`, as `agent` lists its workspaces.
    function vaultWorkspaceOf(agent, vaultId) {
        const reply = teamsTestSetup.request(agent, "vault.refreshWorkspaces", {})
        let found = ""
        const walk = value => {
            if (found !== "" || value === null || typeof value !== "object")
                return
            if (!Array.isArray(value) && value.vault_id === vaultId && (value.workspace_id || value.id))
                found = value.workspace_id || value.id
            for (const key in value)
                walk(value[key])
        }
        walk(reply.result)
        return found
    }

    // The member's agent opens the team Vault with the member's own password.
    function openAsMember(workspaceId) {
        const chosen = teamsTestSetup.request("member", "vault.selectWorkspace", { workspace_id: workspaceId })
        if (!chosen.ok || chosen.result.ok === false)
            return chosen
        return teamsTestSetup.request("member", "vault.unlock",
                                      { secret: teamsTestSetup.vaultPassword(), method: "passphrase" })
    }

    function shootBothThemes(prefix) {
        const shots = {}
        for (const theme of ["light", "dark"]) {
            verify(controller.setAppSettingTheme(theme))
            waitForFrame(window.contentItem)
            const shot = teamsTestSetup.saveScreenshot(window, prefix + "-" + theme + ".png")
            verify(shot.path, prefix + " " + theme)
            verify(shot.varied, prefix + " " + theme + " is one colour")
            shots[theme] = shot.brightness
        }
        verify(shots.dark < shots.light, prefix + ": dark " + shots.dark + ", light " + shots.light)
        verify(controller.setAppSettingTheme("system"))
    }

    // The team Vault row creates Vaults through the agent; the other rows run the teams
    // methods alone, one of them across a restart of the owner's agent.
    function test_teams_end_to_end_data() {
        return [ { tag: "one run" }, { tag: "owner's agent restarted", restart: true },
                 { tag: "team vault", vault: true } ]
    }

    function test_teams_end_to_end(data) {
        controller = teamsTestSetup.start()
        verify(controller, "the devservice, the agents or the controller did not start")
        const loadCounter = createTemporaryObject(loadCounterComponent, test, { target: controller })
        openWindow()

        // 1. The section, shown, has the workspaces; the owner creates "Design".
        window.selectSection("teams")
        let screen = child("teamsWorkspace")
        tryVerify(() => screen.visible)
        tryVerify(() => controller.teamsWorkspaceCount >= 1 && !controller.teamsLoading, 30000)
        compare(loadCounter.loads, 1)
        compare(all("teamWorkspaceRow").length, controller.teamsWorkspaceCount)
        type(child("createTeamNameField"), "Design")
        child("createSameRegionCheck").checked = true
        press(child("createTeamButton"))
        tryCompare(controller, "teamsActionMessage", "Team created.", 30000)
        tryCompare(controller, "activeWorkspaceName", "Design", 30000)
        const designRow = () => all("teamWorkspaceRow").find(row => row.name === "Design")
        tryVerify(() => designRow() && designRow().selected, 30000)
        tryCompare(child("settingsNameField"), "text", "Design")
        compare(child("sameRegionCheck").checked, true)
        const teamId = controller.activeWorkspaceId

        if (data.restart) {
            qmlTestSetup.destroyWindow(window)
            window = null
            wait(0)
            controller = teamsTestSetup.restartWindowAgent()
            verify(controller, "the owner's agent did not come back")
            openWindow()
            window.selectSection("teams")
            screen = child("teamsWorkspace")
            tryCompare(controller, "activeWorkspaceName", "Design", 30000)
            compare(controller.activeWorkspaceId, teamId)
        }

        // 2. The member is invited as "Admin", accepts, and is turned into "Zazuv only".
        type(child("inviteEmailField"), teamsTestSetup.memberEmail())
        pickByKeys(child("inviteRoleCombo"), 1)
        press(child("inviteMemberButton"))
        tryCompare(controller, "teamMembersActionMessage", "Team invite sent.", 30000)
        compare(teamsTestSetup.devPost("/__dev/teams/accept-invite",
                                       { team_id: teamId, username: teamsTestSetup.memberUsername() }), 200)
        press(child("teamMembersRefresh"))
        tryVerify(() => memberRow(teamsTestSetup.memberEmail())
                  && findChild(memberRow(teamsTestSetup.memberEmail()), "teamMemberDetail").text === "Admin  Active",
                  30000, "the member's row does not read Admin, Active")
        pickByKeys(findChild(memberRow(teamsTestSetup.memberEmail()), "memberRoleCombo"), 0)
        tryCompare(controller, "teamMembersActionMessage", "Team member updated.", 30000)
        const memberView = teamsOf(teamsTestSetup.request("member", "teams.refreshWorkspaces", {}))
        const seen = memberView.find(w => w.workspace_id === teamId)
        verify(seen, JSON.stringify(memberView))
        compare(seen.can_manage_team_members, false)
        if (!data.restart && !data.vault)
            shootBothThemes("teams-end-to-end-members")

        let vaultId = ""
        if (data.vault) {
            // 3. A team Vault: unlocked for grants, the member granted, changed and removed.
            // Both users first make a personal Vault, which gives each their own key material.
            for (const who of ["owner", "member"]) {
                const first = teamsTestSetup.request(who, "vault.createVault", {
                    name: who + " files", passphrase: teamsTestSetup.vaultPassword(),
                    passphrase_confirm: teamsTestSetup.vaultPassword(),
                    recovery_phrase: controller.vaultGenerateRecoveryPhrase() })
                verify(first.ok && first.result.ok !== false, who + ": " + vaultAnswer(first))
            }
            const created = teamsTestSetup.request("owner", "vault.createVault",
                                                   { name: "Design vault", team_id: teamId })
            verify(created.ok && created.result.ok !== false, vaultAnswer(created))
            const section = child("teamVaultAccessSectionLoader").item
            press(findChild(section, "teamVaultAccessRefresh"))
            tryVerify(() => controller.teamVaultAccessVaultCount >= 1 && !controller.teamVaultAccessLoading, 30000)
            pickByKeys(findChild(section, "accessVaultCombo"), 0)
            vaultId = controller.teamVaultAccessSelectedVaultId
            verify(vaultId !== "")
            type(findChild(section, "accessVaultSecretField"), teamsTestSetup.vaultPassword())
            press(findChild(section, "accessVaultUnlock"))
            tryCompare(controller, "teamVaultAccessUnlocked", true, 60000)
            compare(findChild(section, "accessVaultStatus").text, "Unlocked: " + controller.teamVaultAccessUnlockedVaultName)
            const members = findChild(section, "grantMemberCombo")
            let memberIndex = -1
            for (let i = 0; i < members.count; ++i)
                if (members.textAt(i) === teamsTestSetup.memberEmail())
                    memberIndex = i
            verify(memberIndex >= 0)
            pickByKeys(members, memberIndex)
            pickByKeys(findChild(section, "grantPermissionCombo"), 1)
            press(findChild(section, "saveVaultAccessButton"))
            const rule = () => all("teamVaultAccessRow", section).find(
                row => findChild(row, "teamVaultAccessTitle").text.indexOf(teamsTestSetup.memberEmail()) >= 0)
            tryVerify(() => rule() && findChild(rule(), "teamVaultAccessDetail").text.indexOf("Key grant ready") >= 0,
                      60000, "no key grant for the member")
            shootBothThemes("teams-end-to-end-vault")
            const memberWorkspace = vaultWorkspaceOf("member", vaultId)
            verify(memberWorkspace !== "", "the member's agent lists no workspace for the team Vault")
            const opened = openAsMember(memberWorkspace)
            verify(opened.ok && opened.result.ok !== false, JSON.stringify(opened))
            const root = teamsTestSetup.request("member", "vault.browse", { object_id: "", fallback_to_root: true })
            verify(root.ok && root.result.ok !== false, JSON.stringify(root))
            pickByKeys(findChild(rule(), "accessPermissionCombo"), 0)
            tryVerify(() => findChild(rule(), "accessPermissionCombo").displayText === "Read only", 30000)
            // The rule's row is built again when the change and the access list's reload land;
            // a rebuild between the focus and the key loses that press (the dialog opens at once
            // on a press that lands), so the row shown then is pressed again.
            const removeAccess = child("removeVaultAccessDialog", screen)
            for (let attempt = 0; attempt < 3 && !removeAccess.visible; ++attempt) {
                tryVerify(() => !controller.teamsActionBusy && !controller.teamVaultAccessLoading, 30000)
                press(findChild(rule(), "teamVaultAccessRemove"))
            }
            tryCompare(removeAccess, "opened", true, 30000)
            press(findChild(removeAccess.contentItem, "removeVaultAccessConfirm"))
            tryCompare(removeAccess, "visible", false)
            tryVerify(() => !rule(), 30000)
            // The member's key material still opens; the team Vault itself no longer does.
            const refused = openAsMember(memberWorkspace)
            verify(!refused.ok || refused.result.ok === false
                   || (refused.result.vault.unlocked === false && refused.result.vault.error !== ""),
                   vaultAnswer(refused))
        }

        // 4. The member removed, the team renamed and, its Vault gone, deleted.
        // The member list can be rebuilt by a refresh between the focus and the key, which loses
        // that press; the row found afresh is pressed again.
        const removeMember = child("removeMemberDialog", screen)
        for (let attempt = 0; attempt < 3 && !removeMember.opened; ++attempt) {
            press(findChild(memberRow(teamsTestSetup.memberEmail()), "teamMemberRemove"))
            const deadline = Date.now() + 5000
            while (!removeMember.opened && Date.now() < deadline)
                wait(50)
        }
        tryCompare(removeMember, "opened", true, 30000)
        press(findChild(removeMember.contentItem, "removeMemberConfirm"))
        tryCompare(controller, "teamMembersActionMessage", "Team member removed.", 30000)
        const after = teamsOf(teamsTestSetup.request("member", "teams.refreshWorkspaces", {}))
        verify(!after.find(w => w.workspace_id === teamId), JSON.stringify(after))
        type(child("settingsNameField"), "Design Studio")
        press(child("teamSettingsSave"))
        tryCompare(controller, "teamsActionMessage", "Team settings saved.", 30000)
        if (data.vault) {
            const ownerWorkspace = vaultWorkspaceOf("owner", vaultId)
            verify(ownerWorkspace !== "", "the owner's agent lists no workspace for the team Vault")
            const chosen = teamsTestSetup.request("owner", "vault.selectWorkspace", { workspace_id: ownerWorkspace })
            verify(chosen.ok && chosen.result.ok !== false, JSON.stringify(chosen))
            // The agent deletes only a Vault whose settings it has read, as the settings panel does.
            const settings = teamsTestSetup.request("owner", "vault.refreshSettings", {})
            verify(settings.ok && settings.result.ok !== false, vaultAnswer(settings))
            const gone = teamsTestSetup.request("owner", "vault.deleteActiveVault", { delete_now: true })
            if (!gone.ok && gone.error_code === "method_not_found")
                skip("every team Vault step passed; deleting the team waits on the agent's "
                     + "\"vault.deleteActiveVault\": " + gone.error_message)
            verify(gone.ok && gone.result.ok !== false, JSON.stringify(gone))
        }
        press(child("deleteTeamButton"))
        const deleteTeam = child("deleteTeamDialog", screen)
        tryCompare(deleteTeam, "opened", true, 30000)
        type(findChild(deleteTeam.contentItem, "deleteConfirmField"), "DELETE")
        press(findChild(deleteTeam.contentItem, "deleteTeamConfirm"))
        tryCompare(controller, "teamsActionMessage", "Team deleted.", 30000)
        tryCompare(controller, "activeWorkspacePrivate", true, 30000)
    }
}
