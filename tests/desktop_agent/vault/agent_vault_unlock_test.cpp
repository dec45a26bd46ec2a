// Unlock, browse, share links and lock of a personal vault through the agent's vault services,
// against the devservice with vaults made by the seeding helper.
#include "agent_vault_test_support.h"

namespace vorlen::desktop::agent_detail::agent_vault_unlock_test {

using devservice::DevFault;
using devservice::DevServiceHost;
using vault::testing::SeedObject;
using vault_testing::SeedAccount;
using vault_testing::SeedVault;
using vault_testing::VaultAgent;
using vault_testing::VaultDevServiceSeed;
using vault_testing::names_of;
using vault_testing::remembered_key;

// Runs two agent profiles of one account against the dev service: the first is refreshed while
// locked, unlocked with the password, browsed into a folder and locked again, and the second
// unlocks with the recovery phrase. Checks move between the reply's vault object, the agent's
// internal state and its secret store, so a value cleared in one place but left in another shows
// up. The final loop reads the requests the service recorded during both profiles' runs, so it has
// to stay at the end.
class AgentVaultUnlockTest : public vault_testing::SeededVaultTest
{
};


TEST_F(AgentVaultUnlockTest, UnlockOpensBrowsesListsLinksAndLockForgetsEverything)
{
    auto a = agent(QStringLiteral("a"));
    const QJsonObject refreshed =
        a->call(QStringLiteral("vault.refresh"),
                QJsonObject{{QStringLiteral("domains"),
                             QJsonArray{QStringLiteral("workspaces"), QStringLiteral("browser")}}});
    EXPECT_TRUE(VaultAgent::ok(refreshed));
    // The reply to the refresh may come while background work still runs, so the snapshot below is
    // taken once the agent has settled.
    ASSERT_TRUE(a->settle());
    QJsonObject vault = a->vault_now();
    EXPECT_EQ(vault.value(QStringLiteral("selected_workspace_id")).toString(),
              a->state().workspaces.at(0).workspace_id);
    EXPECT_FALSE(vault.value(QStringLiteral("unlocked")).toBool());
    EXPECT_FALSE(vault.value(QStringLiteral("key_material_unlocked")).toBool());
    EXPECT_EQ(requests_to_browser(), 0) << "the browser domain asks nothing while keys are closed";

    const QJsonObject unlocked = a->call(
        QStringLiteral("vault.unlock"),
        QJsonObject{{QStringLiteral("secret"), ada.password}, {QStringLiteral("remember_password"), true}});
    EXPECT_TRUE(VaultAgent::ok(unlocked));
    // The unlock answers before the listing and the links are known to be there. Waiting for
    // browser_loaded alone could let share_links be read while still empty, and at(0) below needs
    // an entry.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return a->state().browser_loaded && !a->state().share_links.empty(); }, 30000));
    vault = a->vault_now();
    EXPECT_TRUE(vault.value(QStringLiteral("unlocked")).toBool());
    EXPECT_TRUE(vault.value(QStringLiteral("key_material_unlocked")).toBool());
    EXPECT_EQ(names_of(vault), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    EXPECT_EQ(vault.value(QStringLiteral("share_links")).toArray().at(0).toObject().value(
                  QStringLiteral("target_name")).toString(),
              QStringLiteral("report.pdf"));
    EXPECT_EQ(a->secrets_value(remembered_key()), ada.password);
    // Lock is later expected to empty this map, which would prove nothing unless the map is first
    // seen to hold the selected workspace.
    EXPECT_TRUE(a->state().workspace_key_contexts.contains(a->state().selected_workspace_id));

    const QJsonObject nested = a->call(QStringLiteral("vault.browse"),
                                       QJsonObject{{QStringLiteral("object_id"), taxes_folder.object_id}});
    EXPECT_TRUE(VaultAgent::ok(nested));
    EXPECT_EQ(names_of(VaultAgent::vault_of(nested)), (QStringList{QStringLiteral("Receipts 2025")}));

    // The same account on a second profile opens with the recovery phrase.
    const auto b_secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    // With a secret store of its own, the second profile cannot find the password the first one
    // remembered, so its unlock rests on the phrase.
    auto b = agent(QStringLiteral("b"), b_secrets);
    EXPECT_TRUE(VaultAgent::ok(b->call(QStringLiteral("vault.refreshWorkspaces"))));
    ASSERT_TRUE(b->settle());
    // The padded, capitalised method must still choose the recovery path, so the agent has to trim
    // it and ignore case.
    EXPECT_TRUE(VaultAgent::ok(b->call(QStringLiteral("vault.unlock"),
                                       QJsonObject{{QStringLiteral("secret"), ada.recovery_phrase},
                                        {QStringLiteral("method"), QStringLiteral("  Recovery ")},
                                        {QStringLiteral("remember_password"), true}})));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return b->state().browser_loaded; }, 30000));
    EXPECT_EQ(names_of(b->vault_now()), (QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf")}));
    EXPECT_TRUE(b->state().error.isEmpty()) << "a recovery phrase is never remembered, and no warning";
    EXPECT_FALSE(b_secrets->value(remembered_key()).has_value());
    // Looks through the whole store, because the phrase could have been saved under a key other
    // than the one for remembered passwords.
    for (const QString &key : b_secrets->keys())
        EXPECT_FALSE(b_secrets->value(key) == ada.recovery_phrase) << key.toStdString();

    const QJsonObject locked = a->call(QStringLiteral("vault.lock"));
    EXPECT_TRUE(VaultAgent::ok(locked));
    vault = VaultAgent::vault_of(locked);
    EXPECT_FALSE(vault.value(QStringLiteral("key_material_unlocked")).toBool());
    EXPECT_FALSE(vault.value(QStringLiteral("unlocked")).toBool());
    EXPECT_TRUE(a->state().workspace_key_contexts.isEmpty());
    EXPECT_FALSE(a->state().user_master_key.has_value());
    EXPECT_FALSE(a->state().vault_key.has_value());
    // Lock also drops the password that the unlock was asked to remember and that was found in the
    // store earlier.
    EXPECT_FALSE(secrets->value(remembered_key()).has_value());

    // Nothing secret or plain went over the wire.
    for (const devservice::DevRequest &request : host.service().requests()) {
        for (const QString &secret : QStringList{QStringLiteral("Taxes"), QStringLiteral("report.pdf"),
                                                 QStringLiteral("Receipts 2025"), ada.password,
                                                 ada.recovery_phrase}) {
            // Bodies are raw bytes, so the text is searched there as UTF-8, while path and query
            // are compared as strings.
            const QByteArray bytes = secret.toUtf8();
            EXPECT_FALSE(request.body.contains(bytes)) << request.path.toStdString();
            EXPECT_FALSE(request.path.contains(secret)) << request.path.toStdString();
            EXPECT_FALSE(request.query.contains(secret)) << request.path.toStdString();
        }
    }
}

} // namespace vorlen::desktop::agent_detail::agent_vault_unlock_test
