// Results that something newer overtook change nothing; coalesced refreshes answer as the
// frame says; team vaults and shared folders open with their own keys.
#include "../agent_vault_test_support.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonDocument>

namespace vorlen::desktop::agent_detail::agent_vault_staleness_test {

using devservice::DevFault;
using vault_testing::SeedAccount;
using vault_testing::VaultAgent;
using vault_testing::names_of_entries;

// Fixture for the races between agent calls. The tests share one pattern: hold_next() parks a
// reply inside the service, arrived() proves the request is really out, a newer call goes through,
// and release_held() lets the late reply in. The checks that follow show that the late reply
// changed nothing. Skipping arrived() would let the newer call win before the older request was
// even sent, and the race would go untested.
class AgentVaultStalenessTest : public vault_testing::SeededVaultTest
{
protected:
    // Brings a named agent to the state most tests start from: list loaded, unlocked as ada, first
    // listing shown, no work pending. It uses EXPECT instead of ASSERT because a gtest ASSERT
    // cannot be used in a function that returns a value, so after a failure here the test still
    // runs on.
    std::unique_ptr<VaultAgent> opened(const QString &name)
    {
        auto a = agent(name);
        EXPECT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
        EXPECT_TRUE(a->settle());
        EXPECT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.unlock"), vault_testing::setup_unlock_params(ada))));
        // An answered unlock does not yet mean that a listing is there, so the loaded browser is
        // waited for separately.
        EXPECT_TRUE(vf::test_support::wait_until([&] { return a->state().browser_loaded; }, 30000));
        EXPECT_TRUE(a->settle());
        return a;
    }

    // The next reply to the path waits for release_held(), however slow the machine.
    void hold_next(const QString &path)
    {
        // The fault is spent on a single reply. A second request to the same path passes normally,
        // which lets a newer call finish while the older one is still parked.
        DevFault held;
        held.hold_reply = true;
        host.service().queue_fault(path, held);
    }

    // Waits until the service has seen `count` requests to the path.
    bool arrived(const QString &path, int count)
    {
        // The count runs from the last clear_requests(), not from this call. A test that sends a
        // second request without clearing has to wait for 2.
        return vf::test_support::wait_until(
            [&] { return host.service().requests_to(path).size() >= count; }, 30000);
    }

    QString browser_path(const QString &vault_id) const
    {
        return QStringLiteral("/api/v1/vaults/%1/browser").arg(vault_id);
    }

    // Gives the id of the first workspace in the list that lies in the vault, or an empty string
    // when there is none, so callers check for empty before selecting with it.
    static QString workspace_of(const AgentVaultState &state, const QString &vault_id)
    {
        for (const vault::VaultWorkspace &workspace : state.workspaces) {
            if (workspace.vault_id == vault_id)
                return workspace.workspace_id;
        }
        return {};
    }
};

TEST_F(AgentVaultStalenessTest, SelectionsPersistTheLastAndOvertakeAHeldBrowse)
{
    auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second) << seed.last_error().toStdString();
    ASSERT_TRUE(seed.folder(ada, *second, QString(), QStringLiteral("Only in second")));
    auto a = opened(QStringLiteral("select"));
    // Whichever the list put first is open; the other is the one to switch to.
    const bool first_open = a->state().browser.vault_id == v.vault_id;
    const QString open_vault = first_open ? v.vault_id : second->vault_id;
    const QString other_vault = first_open ? second->vault_id : v.vault_id;
    // The two vaults have no entry name in common, so the names alone tell whose listing ended up
    // on screen.
    const QStringList other_names = first_open
                                        ? QStringList{QStringLiteral("Only in second")}
                                        : QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")};
    const QString first_id = workspace_of(a->state(), open_vault);
    const QString second_id = workspace_of(a->state(), other_vault);
    ASSERT_FALSE(second_id.isEmpty());

    // A browse of the first, held by the service, then a selection of the second.
    host.service().clear_requests();
    // The hold must be queued before the browse starts, or the reply could get through first.
    hold_next(browser_path(open_vault));
    const auto browse = a->start(QStringLiteral("vault.browse"));
    ASSERT_TRUE(arrived(browser_path(open_vault), 1));
    // This call returns while the browse is still parked, so a selection does not queue up behind
    // a browse that is out.
    const QJsonObject selected = a->call(QStringLiteral("vault.selectWorkspace"),
                                         QJsonObject{{QStringLiteral("workspace_id"), second_id}});
    EXPECT_TRUE(VaultAgent::ok(selected));
    // Still unanswered here: the selection neither waits for the held browse nor answers it early.
    // It gets its failure once its own reply is released.
    EXPECT_FALSE(browse->has_value());
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return browse->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**browse));
    // The vault id is checked along with browser_loaded, since the flag by itself does not say
    // which vault the listing belongs to.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return a->state().browser_loaded && a->state().browser.vault_id == other_vault; }, 30000));
    EXPECT_EQ(names_of_entries(a->state()), other_names);

    // Two selections in a row: the first is overtaken, the second is saved.
    const auto to_first = a->start(QStringLiteral("vault.selectWorkspace"),
                                   QJsonObject{{QStringLiteral("workspace_id"), first_id}});
    // Started with no wait after the first, so the first selection is still under way when this
    // one replaces it. One of the two is answered with a failure, and that is the older one.
    const auto to_second = a->start(QStringLiteral("vault.selectWorkspace"),
                                    QJsonObject{{QStringLiteral("workspace_id"), second_id}});
    ASSERT_TRUE(vf::test_support::wait_until([&] { return to_first->has_value() && to_second->has_value(); },
                                             30000));
    EXPECT_FALSE(VaultAgent::ok(**to_first));
    EXPECT_TRUE(VaultAgent::ok(**to_second));
    EXPECT_EQ(a->state().selected_workspace_id, second_id);
    // Pending work has to finish before the database file is opened beside the running agent, or
    // the saved setting might not be there yet.
    ASSERT_TRUE(a->settle());
    SqliteDesktopStateStore store(a->session().state_store_path);
    QString error;
    ASSERT_TRUE(store.open(&error));
    // A missing setting becomes an empty string and fails the comparison, because second_id was
    // asserted to be non-empty above.
    EXPECT_EQ(store.setting(QStringLiteral("vault.active_workspace.guid-of-account"), &error).value_or(QString()),
              second_id);

    // A later list refresh, also of a restarted profile, selects the saved workspace.
    auto restarted = agent(QStringLiteral("select"));
    ASSERT_TRUE(VaultAgent::ok(restarted->call(QStringLiteral("vault.refreshWorkspaces"))));
    // This agent was never unlocked and was told no selection. The id is also not the workspace
    // that opened by itself at the start of the test, so a match must come from the saved setting.
    EXPECT_EQ(restarted->state().selected_workspace_id, second_id);
}

TEST_F(AgentVaultStalenessTest, OnlyTheLastBrowseAppliesAndCoalescedRefreshesAnswerInTurn)
{
    auto a = opened(QStringLiteral("browse"));
    host.service().clear_requests();
    hold_next(browser_path(v.vault_id));
    const auto first = a->start(QStringLiteral("vault.browse"));
    ASSERT_TRUE(arrived(browser_path(v.vault_id), 1));
    // Goes into the Taxes folder while the first browse is parked. The two calls aim at different
    // places, so a late reply that was applied would show in current_object_id and in the entry
    // names.
    const QJsonObject second =
        a->call(QStringLiteral("vault.browse"), QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}});
    EXPECT_TRUE(VaultAgent::ok(second));
    EXPECT_FALSE(first->has_value());
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return first->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**first));
    // Checked after the first reply has been let in: the folder of the newer browse stays current.
    EXPECT_EQ(a->state().current_object_id, taxes_folder.object_id);
    EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Receipts 2025")}));

    // A list refresh that keeps the open workspace's ids and scope leaves it open.
    host.service().clear_requests();
    // Holding the first list request keeps a refresh running, which is the condition for the
    // second call to be merged into it.
    hold_next(QStringLiteral("/api/v1/vault/list"));
    const auto refresh_one = a->start(QStringLiteral("vault.refreshWorkspaces"));
    const auto refresh_two = a->start(QStringLiteral("vault.refreshWorkspaces"));
    // An ASSERT, because the next line dereferences the answer. The second caller gets its success
    // before the service has replied to anything; its request is carried out as a repeat of the
    // running pass.
    ASSERT_TRUE(refresh_two->has_value()) << "the second is answered at once";
    EXPECT_TRUE(VaultAgent::ok(**refresh_two));
    ASSERT_TRUE(arrived(QStringLiteral("/api/v1/vault/list"), 1));
    EXPECT_FALSE(refresh_one->has_value());
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return refresh_one->has_value(); }, 30000));
    EXPECT_TRUE(VaultAgent::ok(**refresh_one));
    // Two calls make two requests here: the held one, then one repeat for the call that came in
    // meanwhile. The first caller is answered when both are done, so it sees a list at least as
    // new as the second call.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/vault/list")).size(), 2)
        << "the first is answered after the repeated pass";
    EXPECT_TRUE(a->state().unlocked);
    EXPECT_EQ(a->state().current_object_id, taxes_folder.object_id);
}

// clear_state() is called while the unlock reply is parked. The late reply must bring back neither
// keys nor workspaces, and must not store the password.
TEST_F(AgentVaultStalenessTest, ASignOutDuringAnUnlockDropsItsResult)
{
    auto a = agent(QStringLiteral("clear"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    hold_next(QStringLiteral("/api/v1/vault/unlock"));
    // remember_password is set on purpose. Without it the store would stay empty anyway, and the
    // last check of this test would prove nothing.
    const auto unlock = a->start(QStringLiteral("vault.unlock"),
                                 QJsonObject{{QStringLiteral("secret"), ada.password},
                                             {QStringLiteral("remember_password"), true}});
    ASSERT_TRUE(arrived(QStringLiteral("/api/v1/vault/unlock"), 1));
    // Runs directly on the runtime while the reply is held, so the unlock comes back to a state
    // that has already been emptied.
    a->runtime().clear_state();
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return unlock->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**unlock));
    EXPECT_FALSE(a->state().key_material_unlocked);
    EXPECT_TRUE(a->state().workspaces.empty());
    EXPECT_TRUE(secrets->keys().isEmpty()) << "no password is written after the clear";
}

TEST_F(AgentVaultStalenessTest, TeamVaultsAndSharedFoldersOpenWithTheirOwnKeys)
{
    SeedAccount bob = seed.account(QStringLiteral("bob"));
    ASSERT_TRUE(seed.first_personal_vault(bob, QStringLiteral("Bob's")));
    auto team = seed.team_vault(bob, ada, QStringLiteral("team-1"), QStringLiteral("Studio"));
    ASSERT_TRUE(team) << seed.last_error().toStdString();
    ASSERT_TRUE(seed.folder(bob, *team, QString(), QStringLiteral("Designs")));
    SeedAccount cleo = seed.account(QStringLiteral("cleo"));
    auto shared = seed.shared_folder(ada, v, cleo, QStringLiteral("Shared plans"), false,
                                     {QStringLiteral("Plan A")});
    ASSERT_TRUE(shared) << seed.last_error().toStdString();

    // The agent is opened after all the seeding, so that its first list already contains the team
    // vault.
    auto a = opened(QStringLiteral("team"));
    const QString team_workspace = workspace_of(a->state(), team->vault_id);
    ASSERT_FALSE(team_workspace.isEmpty());
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.selectWorkspace"),
                                       QJsonObject{{QStringLiteral("workspace_id"), team_workspace}})));
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return a->state().browser_loaded && a->state().browser.vault_id == team->vault_id; }, 30000));
    EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Designs")}));

    // Cleo gets her own secure store and database file, so nothing kept for ada can help her open
    // the folder.
    auto c = std::make_unique<VaultAgent>(host, seed, cleo, std::make_shared<vorlen::test::InMemorySecureStore>(),
                                          dir.filePath(QStringLiteral("cleo.sqlite")));
    ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(c->settle());
    const vault::VaultWorkspace *folder = nullptr;
    for (const vault::VaultWorkspace &workspace : c->state().workspaces) {
        if (workspace.workspace_type == QLatin1String("shared_folder"))
            folder = &workspace;
    }
    ASSERT_NE(folder, nullptr);
    // The pointer leads into the agent's workspace list. The id is copied out before further
    // calls, which may rebuild that list.
    const QString folder_workspace = folder->workspace_id;
    // The refresh may already have picked the shared folder by itself; a selection is sent just
    // when it has not.
    if (c->state().selected_workspace_id != folder_workspace) {
        ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.selectWorkspace"),
                                           QJsonObject{{QStringLiteral("workspace_id"), folder_workspace}})));
        ASSERT_TRUE(c->settle());
    }
    // Cleared right before the unlock, so a scope request found below must have been caused by it.
    host.service().clear_requests();
    ASSERT_TRUE(VaultAgent::ok(c->call(QStringLiteral("vault.unlock"),
                                       QJsonObject{{QStringLiteral("secret"), cleo.password}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return c->state().browser_loaded; }, 30000));
    // The folder opens through the unlock of its scope inside ada's vault, which is why the path
    // combines her vault id with the folder's object id.
    EXPECT_FALSE(host.service().requests_to(
        QStringLiteral("/api/v1/vaults/%1/scopes/%2/unlock").arg(v.vault_id, shared->folder.object_id)).isEmpty());
    // For a shared folder the scope is also the starting place: both ids are the folder itself and
    // not the root of ada's vault.
    EXPECT_EQ(c->state().scope_object_id, shared->folder.object_id);
    EXPECT_EQ(c->state().current_object_id, shared->folder.object_id);
    EXPECT_EQ(names_of_entries(c->state()), (QStringList{QStringLiteral("Plan A")}));
    const AgentVaultWorkspaceKeyContext context = c->state().workspace_key_contexts.value(folder_workspace);
    EXPECT_TRUE(context.shared_scope);
    EXPECT_TRUE(context.restricted);
    // In a shared scope the field vault_key carries the key of the folder's scope.
    EXPECT_EQ(context.vault_key, shared->scope_key);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_staleness_test

namespace vorlen::desktop::agent_detail::agent_vault_staleness_test {

// An unlock has two stages on the wire: first the account, then the selected vault. This test
// parks the second stage to change the workspace and later the first stage to lock, because the
// two interruptions end differently.
TEST_F(AgentVaultStalenessTest, ASelectionDuringAnUnlockKeepsTheKeyMaterialAndSaysTheWorkspaceChanged)
{
    auto second = seed.personal_vault(ada, QStringLiteral("Second"));
    ASSERT_TRUE(second) << seed.last_error().toStdString();
    auto a = agent(QStringLiteral("changed"));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(a->settle());
    const QString selected = a->state().selected_workspace_id;
    QString selected_vault;
    QString other;
    for (const vault::VaultWorkspace &workspace : a->state().workspaces) {
        // With ada's two vaults in the list this splits it into the selected workspace and the
        // other one.
        if (workspace.workspace_id == selected)
            selected_vault = workspace.vault_id;
        else
            other = workspace.workspace_id;
    }
    const QString unlock_path = QStringLiteral("/api/v1/vaults/%1/unlock").arg(selected_vault);
    host.service().clear_requests();
    // The hold sits on the vault's own unlock path. By the time that request arrives the account
    // stage is done, so key material can be kept although the workspace is no longer the selected
    // one.
    hold_next(unlock_path);
    const auto unlock = a->start(QStringLiteral("vault.unlock"),
                                 QJsonObject{{QStringLiteral("secret"), ada.password}});
    ASSERT_TRUE(arrived(unlock_path, 1));
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.selectWorkspace"),
                                       QJsonObject{{QStringLiteral("workspace_id"), other}})));
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return unlock->has_value(); }, 30000));
    // The call counts as successful because the key material was obtained; the error text inside
    // the vault part tells that the workspace was not opened.
    EXPECT_TRUE(VaultAgent::ok(**unlock));
    EXPECT_EQ(VaultAgent::vault_of(**unlock).value(QStringLiteral("error")).toString(),
              QStringLiteral("Vault workspace changed while unlocking."));
    EXPECT_TRUE(a->state().key_material_unlocked);
    // key_material_unlocked and unlocked are separate states: the keys are there, but no workspace
    // is open with them.
    EXPECT_FALSE(a->state().unlocked);

    // A lock while an unlock is out makes it stale: no key comes back.
    hold_next(QStringLiteral("/api/v1/vault/unlock"));
    const auto again = a->start(QStringLiteral("vault.unlock"),
                                QJsonObject{{QStringLiteral("secret"), ada.password}});
    // Two, because the requests were last cleared before the first unlock, which already sent one
    // to this path.
    ASSERT_TRUE(arrived(QStringLiteral("/api/v1/vault/unlock"), 2));
    EXPECT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.lock"))));
    host.service().release_held();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return again->has_value(); }, 30000));
    EXPECT_FALSE(VaultAgent::ok(**again));
    EXPECT_FALSE(a->state().key_material_unlocked);
    // The master key is checked as well as the flag, so a late reply cannot leave a key behind in
    // a state that claims to be locked.
    EXPECT_FALSE(a->state().user_master_key.has_value());
}

} // namespace vorlen::desktop::agent_detail::agent_vault_staleness_test

namespace vorlen::desktop::agent_detail::agent_vault_staleness_test {

TEST_F(AgentVaultStalenessTest, AListThatChangesTheOpenWorkspacesScopeClosesIt)
{
    auto a = opened(QStringLiteral("scope"));
    ASSERT_TRUE(a->state().unlocked);
    // A copy, since the refresh below replaces the list that this entry comes from.
    const vault::VaultWorkspace open = a->state().workspaces.front();
    // Leaves the root first. Otherwise a workspace that was closed and reopened at its root would
    // look the same as one that was left alone.
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}})));
    ASSERT_EQ(a->state().current_object_id, taxes_folder.object_id);
    DevFault changed;
    changed.status = 200;
    // The list answer repeats the vault, workspace, root and authorization generation of the open
    // workspace and changes just the search scope, so the scope alone must be enough to close it.
    changed.body = QJsonDocument(QJsonArray{QJsonObject{
                                     {QStringLiteral("id"), open.vault_id},
                                     {QStringLiteral("workspace_id"), open.workspace_id},
                                     {QStringLiteral("root_object_id"), open.root_object_id},
                                     {QStringLiteral("search_scope_object_id"), taxes_folder.object_id},
                                     {QStringLiteral("authorization_generation"), open.authorization_generation},
                                 }})
                       .toJson(QJsonDocument::Compact);
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), changed);
    ASSERT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
    // The refresh answer comes before the reopening is done, so the state is read after the
    // follow-up work has settled.
    ASSERT_TRUE(a->settle());
    // Closed by the new scope, then opened again by the open that follows (the key material
    // is unlocked), at the workspace's root.
    EXPECT_EQ(a->state().selected_workspace_id, open.workspace_id);
    EXPECT_EQ(a->state().current_object_id, open.root_object_id);
    // The new scope was taken over although the reopened browser stands at the root: the search
    // scope does not decide where browsing starts.
    EXPECT_TRUE(a->state().workspaces.front().search_scope_object_id == taxes_folder.object_id);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_staleness_test
