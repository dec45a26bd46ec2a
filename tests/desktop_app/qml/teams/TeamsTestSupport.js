// Shared set-up of the teams screen tests: the screen on the window's stand-in controller,
// whose five teams lists are the real list models fed test rows.

function teamState(overrides) {
    return Object.assign({
        signedIn: true,
        activeWorkspaceId: "team-1",
        activeWorkspaceName: "Design",
        activeWorkspacePrivate: false,
        activeWorkspaceDetail: "Local ready",
        activeWorkspaceRoleLabel: "Owner",
        activeWorkspaceAccessReady: true,
        activeWorkspaceCanCreateTeam: true,
        activeWorkspaceCanManageTeam: true,
        activeWorkspaceCanManageTeamMembers: true,
        activeWorkspaceCanLeave: true,
        activeWorkspaceCanDelete: true,
        teamsWorkspaceCount: 2,
        teamsTeamCount: 1
    }, overrides || {})
}

function privateState(overrides) {
    return Object.assign({
        signedIn: true,
        activeWorkspaceId: "private_workspace",
        activeWorkspaceName: "Private Workspace",
        activeWorkspacePrivate: true,
        activeWorkspaceDetail: "Local ready",
        activeWorkspaceRoleLabel: "Personal",
        activeWorkspaceCanCreateTeam: true,
        teamsWorkspaceCount: 1,
        teamsTeamCount: 0
    }, overrides || {})
}

function workspaceRows() {
    return [
        { workspace_id: "private_workspace", name: "Private Workspace", private_workspace: true },
        { workspace_id: "team-1", name: "Design", role: "Manage Teams", is_owner: true,
          home_vertical: "EU", home_vertical_display_name: "Europe" }
    ]
}

// Sets the models' rows and the stand-in's counts that go with them.
function feed(fake, rows) {
    rows = rows || {}
    qmlTestSetup.setTeamWorkspaceRows(rows.workspaces || [], rows.selected || "")
    fake.teamMemberCount = qmlTestSetup.setTeamMemberRows(rows.members || [])
    fake.teamVaultAccessVaultCount = qmlTestSetup.setTeamVaultRows(rows.vaults || [])
    fake.teamVaultAccessMemberCount = qmlTestSetup.setTeamVaultMemberRows(rows.vaultMembers || [])
    fake.teamVaultAccessSelectedVaultId = rows.selectedVault || ""
    fake.teamVaultAccessVisibleEntryCount = qmlTestSetup.setTeamVaultAccessRows(rows.entries || [],
                                                                                rows.selectedVault || "")
}

function clear() {
    qmlTestSetup.setTeamWorkspaceRows([], "")
    qmlTestSetup.setTeamMemberRows([])
    qmlTestSetup.setTeamVaultRows([])
    qmlTestSetup.setTeamVaultMemberRows([])
    qmlTestSetup.setTeamVaultAccessRows([], "")
}

function standInValues(values) {
    return Object.assign({
        teamWorkspaces: qmlTestSetup.teamsModel("teamWorkspaces"),
        teamMembers: qmlTestSetup.teamsModel("teamMembers"),
        teamVaultAccessVaults: qmlTestSetup.teamsModel("teamVaultAccessVaults"),
        teamVaultAccessMembers: qmlTestSetup.teamsModel("teamVaultAccessMembers"),
        teamVaultAccessEntries: qmlTestSetup.teamsModel("teamVaultAccessEntries")
    }, values || {})
}

function calls(fake, name) {
    return fake.standInCalls.filter(call => call[0] === name)
}

// The items under `node` (itself included) whose objectName is `name`, in tree order.
function findAll(node, name) {
    const found = []
    const walk = item => {
        if (!item)
            return
        if (item.objectName === name)
            found.push(item)
        const children = item.children || []
        for (let i = 0; i < children.length; ++i)
            walk(children[i])
    }
    walk(node)
    return found
}

// The texts of a combo box's open list, in order.
function openListTexts(test, combo) {
    combo.popup.open()
    test.tryCompare(combo.popup, "opened", true)
    const list = combo.popup.contentItem
    const texts = []
    for (let i = 0; i < combo.count; ++i) {
        test.tryVerify(() => list.itemAtIndex(i) !== null)
        texts.push(list.itemAtIndex(i).contentItem.text)
    }
    combo.popup.close()
    test.tryCompare(combo.popup, "visible", false)
    return texts
}

// A user's pick of entry `index`: the open list's row clicked.
function pick(test, combo, index) {
    combo.popup.open()
    test.tryCompare(combo.popup, "opened", true)
    const list = combo.popup.contentItem
    test.tryVerify(() => list.itemAtIndex(index) !== null)
    test.mouseClick(list.itemAtIndex(index))
    test.tryCompare(combo.popup, "visible", false)
}
