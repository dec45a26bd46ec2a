// Every refusal of the vault requests: a snapshot response with `ok` false and the text where
// the window reads it; nothing else changes.
#include "agent_vault_test_support.h"

#include "desktop_client/vault/vault_client_p.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace vorlen::desktop::agent_detail::agent_vault_refusals_test {

using devservice::DevFault;
using vault_testing::VaultAgent;
using vault_testing::names_of_entries;

class AgentVaultRefusalsTest : public vault_testing::SeededVaultTest
{
protected:
    void fault_once(const QString &path, int status, const QByteArray &body = QByteArray())
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        host.service().queue_fault(path, fault);
    }

    // An agent whose workspace list is loaded and selected, keys still closed.
    std::unique_ptr<VaultAgent> listed(const QString &name)
    {
        auto a = agent(name);
        EXPECT_TRUE(VaultAgent::ok(a->call(QStringLiteral("vault.refreshWorkspaces"))));
        EXPECT_TRUE(a->settle());
        return a;
    }

    QJsonObject unlock(VaultAgent &a, const QString &secret, bool remember = false)
    {
        return a.call(QStringLiteral("vault.unlock"),
                      QJsonObject{{QStringLiteral("secret"), secret},
                                  {QStringLiteral("remember_password"), remember}});
    }
};

QString text(const QJsonObject &response, const char *field)
{
    return VaultAgent::vault_of(response).value(QLatin1String(field)).toString();
}

// The answer's own text, beside the state it carries.
QString answer_text(const QJsonObject &response)
{
    return response.value(QStringLiteral("result")).toObject().value(QStringLiteral("error")).toString();
}

TEST_F(AgentVaultRefusalsTest, RequestsRefusedBeforeAnyWorkNameTheirReason)
{
    auto a = agent(QStringLiteral("first"));
    host.service().clear_requests();
    struct Case
    {
        const char *method;
        QJsonObject params;
        const char *field;
        const char *text;
    };
    const Case before_list[] = {
        {"vault.browse", {}, "error", "Select a Vault workspace first."},
        {"vault.refreshShareLinks", {}, "error", "Select a Vault workspace first."},
        {"vault.selectWorkspace", {}, "error", "That Vault workspace is no longer available."},
        {"vault.selectWorkspace", QJsonObject{{QStringLiteral("workspace_id"), QStringLiteral("nope")}},
         "error", "That Vault workspace is no longer available."},
        {"vault.Browse", {}, "error", "Unsupported Vault workspace request."},
        {"vault.search", QJsonObject{{QStringLiteral("query"), QStringLiteral("x")}}, "error",
         "Select a Vault workspace first."},
        {"vault.refreshSettings", {}, "admin_error", "Select a Vault workspace first."},
        {"vault.refreshActivity", {}, "admin_error", "Select a Vault workspace first."},
        {"vault.prepareDeleteAction", {}, "admin_error", "Select a Vault workspace first."},
        {"vault.unlock", {}, "unlock_error", "Enter your Vault password or recovery phrase."},
    };
    for (const Case &c : before_list) {
        const QJsonObject response = a->call(QString::fromLatin1(c.method), c.params);
        EXPECT_TRUE(response.value(QStringLiteral("ok")).toBool()) << c.method << ": a success envelope";
        EXPECT_FALSE(VaultAgent::ok(response)) << c.method;
        EXPECT_EQ(text(response, c.field), QString::fromUtf8(c.text)) << c.method;
    }
    EXPECT_EQ(host.service().requests().size(), 0) << "nothing reached the service";

    // The lifecycle service has its own sentence for a method it does not serve.
    std::optional<QJsonObject> lifecycle_reply;
    a->lifecycle().handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("l")},
                                          {QStringLiteral("method"), QStringLiteral("vault.Lock")}},
                              [&](QJsonObject r) { lifecycle_reply = std::move(r); });
    ASSERT_TRUE(lifecycle_reply.has_value());
    EXPECT_FALSE(VaultAgent::ok(*lifecycle_reply));
    EXPECT_EQ(text(*lifecycle_reply, "error"), QStringLiteral("Unsupported Vault lifecycle request."));
    EXPECT_TRUE(a->state().workspaces.empty());

    a->signed_out = true;
    QJsonObject response = a->call(QStringLiteral("vault.refreshWorkspaces"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Sign in to load Vault workspaces."));
    response = unlock(*a, ada.password);
    EXPECT_EQ(text(response, "unlock_error"), QStringLiteral("Sign in before unlocking Vault key material."));
    a->signed_out = false;

    *a->runtime().workspace_runtime_references().workspace_selection_saving = true;
    response = a->call(QStringLiteral("vault.refreshWorkspaces"));
    EXPECT_EQ(text(response, "error"),
              QStringLiteral("Wait for the selected Vault workspace to be saved before refreshing."));
    *a->runtime().workspace_runtime_references().workspace_selection_saving = false;

    a->state().action_busy = true;
    response = a->call(QStringLiteral("vault.refresh"));
    EXPECT_EQ(text(response, "error"),
              QStringLiteral("Wait for the active Vault action to finish before refreshing."));
    // Every vault action turned down while another runs says so in its own answer and leaves the
    // state's texts, which belong to the action that runs, as they were.
    a->state().error = QStringLiteral("kept");
    a->state().admin_error = QStringLiteral("kept");
    a->state().unlock_error = QStringLiteral("kept");
    const QJsonObject one_id{{QStringLiteral("object_id"), QStringLiteral("o")},
                             {QStringLiteral("object_ids"), QJsonArray{QStringLiteral("o")}}};
    const char *const busy_methods[] = {
        "vault.unlock", "vault.createFolder", "vault.renameEntry", "vault.moveEntries",
        "vault.deleteEntries", "vault.restoreEntries", "vault.createShareLink", "vault.revokeShareLink",
        "vault.deleteActiveVault", "vault.restoreActiveVault", "vault.uploadBrandingLogo",
        "vault.removeBrandingLogo", "vault.saveSettings",
    };
    for (const char *method : busy_methods) {
        QJsonObject params = one_id;
        params.insert(QStringLiteral("secret"), ada.password);
        params.insert(QStringLiteral("folder_name"), QStringLiteral("New"));
        params.insert(QStringLiteral("new_name"), QStringLiteral("New"));
        params.insert(QStringLiteral("name"), QStringLiteral("New"));
        response = a->call(QString::fromLatin1(method), params);
        EXPECT_FALSE(VaultAgent::ok(response)) << method;
        EXPECT_EQ(answer_text(response), QStringLiteral("Wait for the current Vault action to finish."))
            << method;
        for (const char *field : {"error", "admin_error", "unlock_error"})
            EXPECT_EQ(text(response, field), QStringLiteral("kept")) << method << " " << field;
        EXPECT_TRUE(a->state().action_busy) << method;
    }
    a->state().action_busy = false;
    EXPECT_EQ(host.service().requests().size(), 0);
}

TEST_F(AgentVaultRefusalsTest, UnlockFailuresShowTheirTextAndOpenNothing)
{
    auto a = listed(QStringLiteral("unlock"));
    QJsonObject response = unlock(*a, QStringLiteral("not the password"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "unlock_error"), QStringLiteral("xchacha unwrap decrypt failed"));
    EXPECT_FALSE(a->state().key_material_unlocked);

    fault_once(QStringLiteral("/api/v1/vault/unlock"), 401,
               R"({"error":"unauthorized","message":"devservice: no session"})");
    response = unlock(*a, ada.password);
    EXPECT_EQ(text(response, "error"), QStringLiteral("Sign in required"));
    EXPECT_EQ(text(response, "unlock_error"), QStringLiteral("Sign in required"));
    EXPECT_TRUE(a->rejections.contains(401));

    fault_once(QStringLiteral("/api/v1/vault/unlock"), 500,
               R"({"error":"internal","message":"devservice: it broke"})");
    response = unlock(*a, ada.password);
    EXPECT_EQ(text(response, "error"), QStringLiteral("Could not load Vault unlock material."));
    EXPECT_EQ(text(response, "unlock_error"), QStringLiteral("Could not load Vault unlock material."));
    EXPECT_FALSE(a->state().key_material_unlocked);
    EXPECT_FALSE(a->state().action_busy);
    EXPECT_FALSE(QJsonDocument(a->vault_now()).toJson().contains("devservice: "));

    // Remembering needs the account id; without it the unlock still succeeds.
    a->account_guid.clear();
    response = unlock(*a, ada.password, true);
    EXPECT_TRUE(VaultAgent::ok(response));
    EXPECT_TRUE(a->state().key_material_unlocked);
    EXPECT_EQ(text(response, "error"), QStringLiteral("Secure storage is not available for this account."));
    EXPECT_TRUE(secrets->keys().isEmpty());
}

TEST_F(AgentVaultRefusalsTest, BrowseFailuresKeepTheListingAndSayWhy)
{
    auto a = listed(QStringLiteral("browse"));
    QJsonObject response = a->call(QStringLiteral("vault.browse"));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Unlock key material before browsing."));
    ASSERT_TRUE(VaultAgent::ok(unlock(*a, ada.password)));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return a->state().browser_loaded; }, 30000));
    ASSERT_TRUE(a->settle());
    const vault::VaultBrowser before = a->state().browser;

    const QString path = QStringLiteral("/api/v1/vaults/%1/browser").arg(v.vault_id);
    fault_once(path, 401, R"({"error":"unauthorized","message":"devservice: no session"})");
    response = a->call(QStringLiteral("vault.browse"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Sign in required"));
    EXPECT_TRUE(a->rejections.contains(401));
    EXPECT_EQ(a->state().browser, before);
    EXPECT_FALSE(a->state().browser_loaded);

    // A readable listing one byte past the listing bound is no listing.
    DevFault oversize;
    oversize.status = 200;
    oversize.body = QJsonDocument(QJsonObject{{QStringLiteral("vault_id"), v.vault_id},
                                              {QStringLiteral("current_object_id"), v.root_object_id},
                                              {QStringLiteral("entries"), QJsonArray()}})
                        .toJson(QJsonDocument::Compact);
    oversize.filler_byte = ' ';
    oversize.filler_bytes = vault::kVaultListingReplyBodyLimit + 1 - oversize.body.size();
    host.service().queue_fault(path, oversize);
    response = a->call(QStringLiteral("vault.browse"));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Could not browse Vault."));
    EXPECT_EQ(a->state().browser, before);

    const QJsonObject gone{{QStringLiteral("object_id"), QStringLiteral("7d7f2c2e-0000-4000-8000-000000000000")}};
    response = a->call(QStringLiteral("vault.browse"), gone);
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Could not browse Vault."));
    QJsonObject with_fallback = gone;
    with_fallback.insert(QStringLiteral("fallback_to_root"), true);
    response = a->call(QStringLiteral("vault.browse"), with_fallback);
    EXPECT_TRUE(VaultAgent::ok(response));
    EXPECT_EQ(a->state().current_object_id, v.root_object_id);
    EXPECT_EQ(names_of_entries(a->state()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));

    // One entry whose stored metadata was damaged keeps the service's name; the rest open.
    ASSERT_TRUE(host.service().vault_tamper(v.vault_id, taxes_folder.object_id, QStringLiteral("metadata")));
    response = a->call(QStringLiteral("vault.browse"));
    ASSERT_TRUE(VaultAgent::ok(response));
    int opened = 0;
    for (const vault::VaultEntry &entry : a->state().browser.entries) {
        if (entry.object_id == taxes_folder.object_id) {
            EXPECT_FALSE(entry.metadata_decrypted);
            EXPECT_TRUE(entry.has_encrypted_metadata);
            EXPECT_NE(entry.name, QStringLiteral("Taxes"));
        } else {
            EXPECT_TRUE(entry.metadata_decrypted);
            EXPECT_EQ(entry.name, QStringLiteral("report.pdf"));
            ++opened;
        }
    }
    EXPECT_EQ(opened, 1);
}

TEST_F(AgentVaultRefusalsTest, LockWhoseRemovalFailsStillForgetsTheKeys)
{
    auto a = listed(QStringLiteral("lock"));
    ASSERT_TRUE(VaultAgent::ok(unlock(*a, ada.password, true)));
    ASSERT_TRUE(a->settle());
    ASSERT_TRUE(secrets->value(vault_testing::remembered_key()).has_value());
    secrets->fail(vorlen::test::InMemorySecureStore::Operation::remove, QStringLiteral("keyring is locked"));
    const QJsonObject response = a->call(QStringLiteral("vault.lock"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("keyring is locked"));
    EXPECT_FALSE(a->state().key_material_unlocked);
    EXPECT_FALSE(a->state().vault_key.has_value());
    EXPECT_TRUE(a->state().workspace_key_contexts.isEmpty());
    EXPECT_FALSE(a->state().action_busy);
}

TEST_F(AgentVaultRefusalsTest, HostileWorkspaceListsAreRefused)
{
    auto a = agent(QStringLiteral("hostile"));
    // A redirect is never followed, so the other listener hears nothing.
    DevFault redirect;
    redirect.status = 307;
    redirect.headers = {{"Location", host.base_url().resolved(QUrl(QStringLiteral("/api/v1/vault/list?x=1"))).toString().toUtf8()}};
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), redirect);
    QJsonObject response = a->call(QStringLiteral("vault.refreshWorkspaces"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Could not load Vault workspaces."));
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/vault/list")).size(), 1);
    // A list element with a generation the service never writes is not listed.
    DevFault odd;
    odd.status = 200;
    odd.body = R"([{"id":"v-good","authorization_generation":"3"},{"id":"v-odd","authorization_generation":"01"}])";
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), odd);
    response = a->call(QStringLiteral("vault.refreshWorkspaces"));
    EXPECT_TRUE(VaultAgent::ok(response));
    ASSERT_EQ(a->state().workspaces.size(), 1u);
    EXPECT_EQ(a->state().workspaces.front().vault_id, QStringLiteral("v-good"));
    EXPECT_EQ(a->state().selected_workspace_id, QStringLiteral("v-good"));

    response = a->call(QStringLiteral("vault.refreshWorkspaces"));
    EXPECT_TRUE(VaultAgent::ok(response));
    ASSERT_EQ(a->state().workspaces.size(), 1u);
    EXPECT_EQ(a->state().workspaces.front().vault_id, v.vault_id);
}

TEST_F(AgentVaultRefusalsTest, ShareLinkAddressesAreKeptOnlyWhenTheAgentMayOpenThem)
{
    auto a = listed(QStringLiteral("links"));
    DevFault links;
    links.status = 200;
    const QByteArray items = R"json([
        {"id":"l1","target_name":"kept","public_base_url":"https://share.example.test"},
        {"id":"l2","target_name":"plain","public_base_url":"http://share.example.test"},
        {"id":"l3","target_name":"odd","public_base_url":"javascript:alert(1)"}])json";
    links.body = "{\"vault_id\":\"" + v.vault_id.toUtf8() + "\",\"items\":" + items + "}";
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/share-links").arg(v.vault_id), links);
    const QJsonObject response = a->call(QStringLiteral("vault.refreshShareLinks"));
    ASSERT_TRUE(VaultAgent::ok(response)) << text(response, "error").toStdString();
    ASSERT_EQ(a->state().share_links.size(), 3u);
    EXPECT_EQ(a->state().share_links[0].public_base_url, QStringLiteral("https://share.example.test"));
    EXPECT_TRUE(a->state().share_links[1].public_base_url.isEmpty());
    EXPECT_TRUE(a->state().share_links[2].public_base_url.isEmpty());
    // Without keys the names are the service's.
    EXPECT_EQ(a->state().share_links[0].target_name, QStringLiteral("kept"));

    // A failed load keeps the links it had.
    DevFault down;
    down.status = 503;
    down.body = R"({"error":"unavailable","message":"devservice: down"})";
    host.service().queue_fault(QStringLiteral("/api/v1/vaults/%1/share-links").arg(v.vault_id), down);
    const QJsonObject failed = a->call(QStringLiteral("vault.refreshShareLinks"));
    EXPECT_FALSE(VaultAgent::ok(failed));
    EXPECT_EQ(text(failed, "error"), QStringLiteral("Could not load Vault share links."));
    EXPECT_EQ(a->state().share_links.size(), 3u);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_refusals_test

namespace vorlen::desktop::agent_detail::agent_vault_refusals_test {

TEST_F(AgentVaultRefusalsTest, CompositeRefreshRunsItsDomainsInOrderAndAnswersOnce)
{
    auto a = agent(QStringLiteral("composite"));
    struct Case
    {
        const char *name;
        QJsonArray domains;
        QStringList methods;
        bool ok;
    };
    const Case before_list[] = {
        {"only the browser, nothing selected", QJsonArray{QStringLiteral("browser")}, {}, false},
    };
    for (const Case &c : before_list) {
        a->internal_methods.clear();
        const QJsonObject response =
            a->call(QStringLiteral("vault.refresh"), QJsonObject{{QStringLiteral("domains"), c.domains}});
        EXPECT_EQ(VaultAgent::ok(response), c.ok) << c.name;
        EXPECT_EQ(a->internal_methods, c.methods) << c.name;
    }
    const Case cases[] = {
        {"unrecognised names mean workspaces and browser",
         QJsonArray{QStringLiteral("nothing"), 7}, {QStringLiteral("vault.refreshWorkspaces")}, true},
        {"names in capitals with blanks, in the fixed order",
         QJsonArray{QStringLiteral(" Sync_Trash "), QStringLiteral(" LINKS"), QStringLiteral("Workspaces")},
         {QStringLiteral("vault.refreshWorkspaces"), QStringLiteral("vault.refreshShareLinks"),
          QStringLiteral("vault.sync.trash.refresh")},
         true},
        {"the side loads succeed", QJsonArray{QStringLiteral("vault_intake"), QStringLiteral("settings"),
                                               QStringLiteral("activity")},
         {QStringLiteral("vault.refreshActivity"), QStringLiteral("vault.refreshSettings"),
          QStringLiteral("vault.refreshVaultIntakees")},
         true},
        {"all seven in the fixed order; the Sync Trash, which answers for itself, fails nothing",
         QJsonArray{QStringLiteral("sync_trash"), QStringLiteral("vault_intake"), QStringLiteral("settings"),
                    QStringLiteral("activity"), QStringLiteral("links"), QStringLiteral("browser"),
                    QStringLiteral("workspaces")},
         {QStringLiteral("vault.refreshWorkspaces"), QStringLiteral("vault.refreshShareLinks"),
          QStringLiteral("vault.refreshActivity"), QStringLiteral("vault.refreshSettings"),
          QStringLiteral("vault.refreshVaultIntakees"), QStringLiteral("vault.sync.trash.refresh")},
         true},
        {"only the browser while locked schedules the open and asks nothing",
         QJsonArray{QStringLiteral("browser")}, {}, true},
    };
    for (const Case &c : cases) {
        a->internal_methods.clear();
        const QJsonObject response =
            a->call(QStringLiteral("vault.refresh"), QJsonObject{{QStringLiteral("domains"), c.domains}});
        ASSERT_TRUE(a->settle());
        EXPECT_EQ(VaultAgent::ok(response), c.ok) << c.name;
        EXPECT_EQ(a->internal_methods, c.methods) << c.name;
    }

    // A Sync Trash that answers for itself, in its own error, leaves the settings beside it
    // loaded; a part that fails otherwise still fails the refresh.
    struct Answered
    {
        const char *name;
        const char *method;
        bool ok;
    };
    const Answered answered[] = {
        {"the Sync Trash refused", "vault.sync.trash.refresh", true},
        {"the settings refused", "vault.refreshSettings", false},
    };
    for (const Answered &c : answered) {
        a->canned_results.clear();
        a->canned_results.insert(QString::fromUtf8(c.method), QJsonObject{{QStringLiteral("ok"), false}});
        const QJsonObject response = a->call(
            QStringLiteral("vault.refresh"),
            QJsonObject{{QStringLiteral("domains"), QJsonArray{QStringLiteral("settings"), QStringLiteral("sync_trash")}}});
        ASSERT_TRUE(a->settle());
        EXPECT_EQ(VaultAgent::ok(response), c.ok) << c.name;
    }
    a->canned_results.clear();

    // A 401 of the list reaches the rejection check and says so.
    DevFault rejected;
    rejected.status = 401;
    rejected.body = R"({"error":"unauthorized","message":"devservice: no session"})";
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), rejected);
    const QJsonObject response = a->call(QStringLiteral("vault.refresh"));
    EXPECT_FALSE(VaultAgent::ok(response));
    EXPECT_EQ(text(response, "error"), QStringLiteral("Sign in required"));
    EXPECT_TRUE(a->rejections.contains(401));
}

} // namespace vorlen::desktop::agent_detail::agent_vault_refusals_test

namespace vorlen::desktop::agent_detail::agent_vault_refusals_test {

TEST_F(AgentVaultRefusalsTest, AStoppedPoolRefusesEveryQueuedRequestAndUndoesItsBusyFlag)
{
    auto a = listed(QStringLiteral("stopped"));
    ASSERT_TRUE(VaultAgent::ok(unlock(*a, ada.password, true)));
    ASSERT_TRUE(a->settle());
    const QString selected = a->state().selected_workspace_id;
    a->pool().stop(5000);
    struct Case
    {
        const char *method;
        QJsonObject params;
    };
    const Case cases[] = {
        {"vault.refreshWorkspaces", {}},
        {"vault.selectWorkspace", QJsonObject{{QStringLiteral("workspace_id"), selected}}},
        {"vault.browse", {}},
        {"vault.refreshShareLinks", {}},
        {"vault.unlock", QJsonObject{{QStringLiteral("secret"), ada.password}}},
        {"vault.lock", {}},
    };
    for (const Case &c : cases) {
        const QJsonObject response = a->call(QString::fromLatin1(c.method), c.params);
        EXPECT_FALSE(VaultAgent::ok(response)) << c.method;
        EXPECT_EQ(text(response, "error"), QStringLiteral("IPC worker is unavailable.")) << c.method;
        const AgentVaultState &s = a->state();
        EXPECT_FALSE(s.loading || s.share_links_loading || s.action_busy || s.sync.context_loading) << c.method;
        EXPECT_FALSE(*a->runtime().workspace_runtime_references().workspace_selection_saving) << c.method;
        EXPECT_FALSE(*a->runtime().workspace_runtime_references().workspaces_refresh_running) << c.method;
    }
    // The lock forgot the keys although the remembered password could not be removed.
    EXPECT_FALSE(a->state().key_material_unlocked);
}

} // namespace vorlen::desktop::agent_detail::agent_vault_refusals_test
