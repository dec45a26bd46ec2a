// Vault creation with the real agent over its socket, as the window's create dialog asks for
// it: a new account's first vault from its password and phrase, further personal and Vault
// Intake vaults, team vaults by the owner and by a member who may create them, and every
// refusal before anything reaches the service.
#include "devservice/core/dev_service_host.h"
#include "support/agent_log_scan.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"
#include "support/wait_until.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace agent_vault_provisioning_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

constexpr int kWaitMs = 60000;
const QString kPassphrase = QStringLiteral("correct vault battery staple");
const QString kPhrase = QStringLiteral("apple banana cherry delta eagle falcon grape harbor");
const QString kAccessCode = QStringLiteral("open-sesame-4711");

QJsonObject vault_of(const QJsonObject &result)
{
    return result.value(QStringLiteral("vault")).toObject();
}

QString error_of(const ipc::RpcResponse &response)
{
    return vault_of(response.result).value(QStringLiteral("error")).toString();
}

bool result_ok(const ipc::RpcResponse &response)
{
    return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
}

QJsonObject first_vault_params(const QString &name)
{
    return {{QStringLiteral("name"), name},
            {QStringLiteral("team_id"), QStringLiteral("private_workspace")},
            {QStringLiteral("passphrase"), kPassphrase},
            {QStringLiteral("passphrase_confirm"), kPassphrase},
            {QStringLiteral("recovery_phrase"), kPhrase}};
}

QJsonObject with(QJsonObject base, const QJsonObject &more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        base.insert(it.key(), it.value());
    return base;
}

class AgentVaultProvisioningProcessTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(host.started()); }

    void TearDown() override
    {
        for (auto &agent : agents) {
            if (agent->running()) {
                QString error;
                EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
            }
            // No passphrase, phrase, access code or session cookie in any log line.
            vf::test_support::expect_logs_hold_nothing_in_clear(agent->fixture().log_dir(),
                                                                {kPassphrase, kPhrase, kAccessCode}, host.service());
        }
    }

    RelayAgentProcess &start_signed_in(const SeedAccount &account)
    {
        agents.push_back(std::make_unique<RelayAgentProcess>(
            QStringLiteral("vault-provisioning-%1").arg(++profiles),
            RelayAgentProcess::service_config(host.service())));
        RelayAgentProcess &agent = *agents.back();
        QString error;
        EXPECT_TRUE(agent.start(&error)) << error.toStdString();
        EXPECT_TRUE(agent.sign_in(host.service(), account.username,
                                  QStringLiteral("sign-in password of ") + account.username, &error))
            << error.toStdString();
        return agent;
    }

    int create_calls()
    {
        return static_cast<int>(host.service().requests_to(QStringLiteral("/api/v1/vaults")).size());
    }

    QJsonObject last_create_body()
    {
        const auto calls = host.service().requests_to(QStringLiteral("/api/v1/vaults"));
        return calls.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(calls.last().body).object();
    }

    // The reply opened the vault the service just stored: selected, unlocked and listed at its
    // root, as the window reads it.
    void expect_opened_at_root(const ipc::RpcResponse &reply, const QString &name)
    {
        ASSERT_TRUE(result_ok(reply)) << error_of(reply).toStdString();
        const QJsonObject vault = vault_of(reply.result);
        const QString selected = vault.value(QStringLiteral("selected_workspace_id")).toString();
        QJsonObject workspace;
        for (const QJsonValue &w : vault.value(QStringLiteral("workspaces")).toArray())
            if (w.toObject().value(QStringLiteral("workspace_id")).toString() == selected)
                workspace = w.toObject();
        ASSERT_FALSE(workspace.isEmpty()) << name.toStdString();
        const QJsonObject stored =
            host.service().vault_state(workspace.value(QStringLiteral("vault_id")).toString());
        EXPECT_EQ(stored.value(QStringLiteral("display_name")).toString(), name);
        EXPECT_TRUE(vault.value(QStringLiteral("unlocked")).toBool());
        EXPECT_TRUE(vault.value(QStringLiteral("key_material_unlocked")).toBool());
        EXPECT_TRUE(vault.value(QStringLiteral("browser_loaded")).toBool());
        EXPECT_EQ(vault.value(QStringLiteral("current_object_id")).toString(),
                  stored.value(QStringLiteral("root_object_id")).toString());
        EXPECT_TRUE(vault.value(QStringLiteral("error")).toString().isEmpty());
        EXPECT_EQ(workspace.value(QStringLiteral("name")).toString(), name);
    }

    QByteArray log_of(RelayAgentProcess &agent)
    {
        QFile log(agent.fixture().log_file());
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }

    vorlen::devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    std::vector<std::unique_ptr<RelayAgentProcess>> agents;
    static inline int profiles = 0;
};

TEST_F(AgentVaultProvisioningProcessTest, AFirstVaultFromPasswordAndPhraseThenPersonalAndIntakeVaults)
{
    SeedAccount bea = seed.account(QStringLiteral("bea"));
    RelayAgentProcess &agent = start_signed_in(bea);

    // Refused before anything is sent.
    const struct
    {
        const char *why;
        QJsonObject params;
        QString error;
    } refusals[] = {
        {"blank name", with(first_vault_params(QString()), {{QStringLiteral("name"), QStringLiteral("   ")}}),
         QStringLiteral("Vault name is required.")},
        {"no password", with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("passphrase"), QString()}}),
         QStringLiteral("Enter a Vault password before creating your first Vault.")},
        {"passwords differ",
         with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("passphrase_confirm"), QStringLiteral("other")}}),
         QStringLiteral("Vault passwords do not match.")},
        {"an intake code required but blank",
         with(first_vault_params(QStringLiteral("Inbox")),
              {{QStringLiteral("vault_intake"), true}, {QStringLiteral("require_access_code"), true},
               {QStringLiteral("access_code"), QStringLiteral("   ")}}),
         QStringLiteral("Enter an access code before requiring Vault Intake access protection.")},
        {"an intake size limit that is no number",
         with(first_vault_params(QStringLiteral("Inbox")),
              {{QStringLiteral("vault_intake"), true}, {QStringLiteral("max_upload_size_text"), QStringLiteral("lots")}}),
         QStringLiteral("Maximum upload size must be a positive number.")},
        {"a notification without a target",
         with(first_vault_params(QStringLiteral("Inbox")),
              {{QStringLiteral("vault_intake"), true}, {QStringLiteral("notify_on_upload"), true},
               {QStringLiteral("notify_targets_text"), QStringLiteral(" ;, ")}}),
         QStringLiteral("Enter at least one notification target.")},
        {"a team of another spelling of the personal id",
         with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("team_id"), QStringLiteral("PRIVATE_WORKSPACE")}}),
         QStringLiteral("Select a team workspace that can create Vaults.")},
        {"an unknown team", with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("team_id"), QStringLiteral("no-such-team")}}),
         QStringLiteral("Select a team workspace that can create Vaults.")},
    };
    for (const auto &refusal : refusals) {
        const ipc::RpcResponse reply = agent.request(QStringLiteral("vault.createVault"), refusal.params);
        ASSERT_TRUE(reply.valid && reply.ok) << refusal.why;
        EXPECT_FALSE(reply.result.value(QStringLiteral("ok")).toBool()) << refusal.why;
        EXPECT_EQ(error_of(reply), refusal.error) << refusal.why;
    }
    EXPECT_EQ(create_calls(), 0);
    // An empty phrase passes the checks and fails in the key derivation, still unsent.
    const ipc::RpcResponse no_phrase = agent.request(
        QStringLiteral("vault.createVault"),
        with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("recovery_phrase"), QString()}}));
    EXPECT_FALSE(result_ok(no_phrase));
    EXPECT_EQ(error_of(no_phrase), QStringLiteral("Recovery phrase is required"));
    EXPECT_EQ(create_calls(), 0);

    // The first vault: new key material from the password and the phrase, " private_workspace "
    // (trimmed) naming the personal workspace.
    const ipc::RpcResponse first = agent.request(
        QStringLiteral("vault.createVault"),
        with(first_vault_params(QStringLiteral("Family")), {{QStringLiteral("team_id"), QStringLiteral(" private_workspace ")}}));
    expect_opened_at_root(first, QStringLiteral("Family"));
    EXPECT_EQ(create_calls(), 1);
    EXPECT_TRUE(last_create_body().contains(QStringLiteral("wrapped_umk_b64")));
    EXPECT_FALSE(last_create_body().contains(QStringLiteral("team_id")));
    const QJsonArray materials = host.service().vault_state().value(QStringLiteral("user_key_material")).toArray();
    ASSERT_EQ(materials.size(), 1);
    EXPECT_EQ(materials.first()[QStringLiteral("username")].toString(), bea.username);

    // The stored material opens with the password and with the phrase.
    for (const auto &[secret, method] : {std::pair{kPassphrase, QStringLiteral("passphrase")},
                                         std::pair{kPhrase, QStringLiteral("recovery")}}) {
        ASSERT_TRUE(result_ok(agent.request(QStringLiteral("vault.lock"))));
        const ipc::RpcResponse unlocked = agent.request(
            QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), secret}, {QStringLiteral("method"), method}});
        ASSERT_TRUE(result_ok(unlocked)) << method.toStdString();
        EXPECT_TRUE(agent.wait_for_snapshot([](const QJsonObject &s) {
            return vault_of(s).value(QStringLiteral("unlocked")).toBool()
                   && !vault_of(s).value(QStringLiteral("loading")).toBool();
        }, kWaitMs)) << method.toStdString();
    }

    // A second vault needs no password, sends no key material, and a create meanwhile is
    // turned away in its own words without touching the error. The service holds the first's answer meanwhile.
    vorlen::devservice::DevFault late;
    late.hold_reply = true;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults"), late);
    const int creates_before = create_calls();
    const QString second = agent.send(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Photos")}});
    ASSERT_TRUE(vf::test_support::wait_until([&] { return create_calls() == creates_before + 1; }, kWaitMs));
    const ipc::RpcResponse busy =
        agent.request(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Other")}});
    EXPECT_TRUE(busy.valid && busy.ok);
    EXPECT_FALSE(busy.result.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(error_of(busy).isEmpty());
    EXPECT_EQ(busy.result.value(QStringLiteral("error")).toString(),
              QStringLiteral("Wait for the current Vault action to finish."))
        << "the answer says why itself";
    host.service().release_held();
    const auto photos = agent.response(second, kWaitMs);
    ASSERT_TRUE(photos);
    expect_opened_at_root(*photos, QStringLiteral("Photos"));
    EXPECT_EQ(create_calls(), 2);
    EXPECT_FALSE(last_create_body().contains(QStringLiteral("wrapped_umk_b64")));


    // A Vault Intake vault with its settings and access code; the code is stored only hashed.
    const ipc::RpcResponse inbox = agent.request(
        QStringLiteral("vault.createVault"),
        {{QStringLiteral("name"), QStringLiteral("Inbox")}, {QStringLiteral("vault_intake"), true},
         {QStringLiteral("vault_intake_instructions"), QStringLiteral("  Drop scans here  ")},
         {QStringLiteral("require_access_code"), true}, {QStringLiteral("access_code"), QStringLiteral(" ") + kAccessCode},
         {QStringLiteral("require_sender_note"), true}, {QStringLiteral("require_human_verification"), false},
         {QStringLiteral("allow_directory_uploads"), true}, {QStringLiteral("auto_expire"), true},
         {QStringLiteral("expire_after_days"), -5},
         {QStringLiteral("max_upload_size_text"), QStringLiteral("1.5 MiB")},
         {QStringLiteral("notify_on_upload"), true}, {QStringLiteral("notify_targets_text"), QStringLiteral("a@example.test; b@example.test")}});
    expect_opened_at_root(inbox, QStringLiteral("Inbox"));
    const QJsonObject body = last_create_body();
    EXPECT_TRUE(body.value(QStringLiteral("is_vault_intake")).toBool());
    EXPECT_EQ(body.value(QStringLiteral("vault_intake_settings"))[QStringLiteral("access_code")].toString(), kAccessCode);
    const QString inbox_id = vault_of(inbox.result).value(QStringLiteral("selected_workspace_id")).toString();
    QString inbox_vault;
    for (const QJsonValue &w : vault_of(inbox.result).value(QStringLiteral("workspaces")).toArray())
        if (w.toObject().value(QStringLiteral("workspace_id")).toString() == inbox_id)
            inbox_vault = w.toObject().value(QStringLiteral("vault_id")).toString();
    const QJsonObject stored = host.service().vault_state(inbox_vault);
    EXPECT_TRUE(stored.value(QStringLiteral("is_vault_intake")).toBool());
    EXPECT_FALSE(stored.value(QStringLiteral("vault_intake_public_key_b64")).toString().isEmpty());
    const QJsonObject settings = stored.value(QStringLiteral("vault_intake_settings")).toObject();
    EXPECT_EQ(settings.value(QStringLiteral("instructions")).toString(), QStringLiteral("Drop scans here"));
    EXPECT_TRUE(settings.value(QStringLiteral("require_access_code")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("access_code_configured")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("require_sender_note")).toBool());
    EXPECT_FALSE(settings.value(QStringLiteral("require_human_verification")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("allow_directory_uploads")).toBool());
    EXPECT_TRUE(settings.value(QStringLiteral("auto_expire")).toBool());
    EXPECT_EQ(settings.value(QStringLiteral("expire_after_days")).toInt(), 1);
    EXPECT_EQ(settings.value(QStringLiteral("max_upload_size_bytes")).toInteger(), 1572864);
    EXPECT_EQ(settings.value(QStringLiteral("notify_targets")).toArray(),
              (QJsonArray{QStringLiteral("a@example.test"), QStringLiteral("b@example.test")}));
    EXPECT_FALSE(QJsonDocument(stored).toJson().contains(kAccessCode.toUtf8()));
    // The intake's own key pair opens with the new vault: its intakes list.
    EXPECT_TRUE(result_ok(agent.request(QStringLiteral("vault.refreshVaultIntakees"))));

    // The service failing: our own sentence, never the service's words.
    vorlen::devservice::DevFault broken;
    broken.status = 500;
    broken.body = R"({"error":"internal","message":"devservice: disk on fire"})";
    host.service().queue_fault(QStringLiteral("/api/v1/vaults"), broken);
    const ipc::RpcResponse failed =
        agent.request(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Broken")}});
    EXPECT_FALSE(result_ok(failed));
    EXPECT_FALSE(error_of(failed).isEmpty());
    EXPECT_FALSE(error_of(failed).contains(QStringLiteral("devservice"))) << error_of(failed).toStdString();
    vorlen::devservice::DevFault rejected;
    rejected.status = 401;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults"), rejected);
    const ipc::RpcResponse unauthorized =
        agent.request(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Broken")}});
    EXPECT_FALSE(result_ok(unauthorized));
    EXPECT_EQ(error_of(unauthorized), QStringLiteral("Sign in required"));

    // Signed out, nothing is created.
    ASSERT_TRUE(agent.wait_for_snapshot([](const QJsonObject &s) {
        return s.value(QStringLiteral("auth"))[QStringLiteral("state")].toString() == QLatin1String("signed_in");
    }, kWaitMs));
    ASSERT_TRUE(agent.request(QStringLiteral("auth.signOut")).ok);
    // A create while another vault action runs is turned away without a word, so the refusal is
    // asked for once the sign-out has landed and no vault action is left running.
    ASSERT_TRUE(agent.wait_for_snapshot([](const QJsonObject &s) {
        // While the logout request runs the session is still held: only "signed_out" has let go of it.
        return s.value(QStringLiteral("auth"))[QStringLiteral("state")].toString() == QLatin1String("signed_out")
               && !vault_of(s).value(QStringLiteral("action_busy")).toBool();
    }, kWaitMs));
    const int before = create_calls();
    const ipc::RpcResponse signed_out =
        agent.request(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Late")}});
    EXPECT_FALSE(result_ok(signed_out));
    EXPECT_EQ(error_of(signed_out), QStringLiteral("Sign in before creating a Vault."));
    EXPECT_EQ(create_calls(), before);

    const QByteArray log = log_of(agent);
    for (const QString &secret : {kPassphrase, kPhrase, kAccessCode, QStringLiteral("Family"),
                                  QStringLiteral("Inbox"), inbox_vault})
        EXPECT_FALSE(log.contains(secret.toUtf8())) << secret.toStdString();
}

// The window's list refresh after sign-in still running when the first vault is asked for:
// its list, fetched before the create began, does not overrule it. The vault the service made
// is listed, selected and open, its key material kept; selecting it again needs no password.
TEST_F(AgentVaultProvisioningProcessTest, AFirstVaultCreatedWhileTheListRefreshesIsKeptAndOpens)
{
    SeedAccount cid = seed.account(QStringLiteral("cid"));
    RelayAgentProcess &agent = start_signed_in(cid);
    vorlen::devservice::DevFault listed;
    listed.delay_ms = 300;
    host.service().queue_fault(QStringLiteral("/api/v1/vault/list"), listed);
    vorlen::devservice::DevFault late;
    late.delay_ms = 1500;
    host.service().queue_fault(QStringLiteral("/api/v1/vaults"), late);
    const QString refresh_id = agent.send(QStringLiteral("vault.refresh"),
                                          {{QStringLiteral("domains"), QJsonArray{QStringLiteral("workspaces")}}});
    const QString create_id = agent.send(QStringLiteral("vault.createVault"), first_vault_params(QStringLiteral("Family")));
    const auto refreshed = agent.response(refresh_id, kWaitMs);
    ASSERT_TRUE(refreshed && result_ok(*refreshed));
    const auto created = agent.response(create_id, kWaitMs);
    ASSERT_TRUE(created);
    ASSERT_TRUE(result_ok(*created)) << error_of(*created).toStdString();
    const QJsonObject vault = vault_of(created->result);
    EXPECT_TRUE(vault.value(QStringLiteral("key_material_unlocked")).toBool());
    EXPECT_FALSE(vault.value(QStringLiteral("action_busy")).toBool());
    const QJsonArray workspaces = vault.value(QStringLiteral("workspaces")).toArray();
    ASSERT_EQ(workspaces.size(), 1);
    const QString workspace = workspaces.first()[QStringLiteral("workspace_id")].toString();
    EXPECT_EQ(vault.value(QStringLiteral("selected_workspace_id")).toString(), workspace);
    EXPECT_TRUE(vault.value(QStringLiteral("unlocked")).toBool());

    ASSERT_TRUE(agent.request(QStringLiteral("vault.selectWorkspace"), {{QStringLiteral("workspace_id"), workspace}}).ok);
    EXPECT_TRUE(agent.wait_for_snapshot([&](const QJsonObject &s) {
        const QJsonObject v = vault_of(s);
        return v.value(QStringLiteral("selected_workspace_id")).toString() == workspace
               && v.value(QStringLiteral("unlocked")).toBool() && v.value(QStringLiteral("browser_loaded")).toBool();
    }, kWaitMs)) << vault_of(agent.snapshot()).value(QStringLiteral("error")).toString().toStdString();
}

// A vault just created opens without an unlock, and it loaded no Vault Sync plan, so "Enable
// Sync" stayed off until a lock and unlock. It loads the plan as opening one does; a plan check
// that fails says so and is asked again by "vault.sync.refreshContext".
TEST_F(AgentVaultProvisioningProcessTest, AVaultJustCreatedLoadsItsVaultSyncPlanAndAFailedCheckIsAskedAgain)
{
    host.service().set_entitlements(QString(), QJsonObject{{QStringLiteral("plan"), QStringLiteral("Brenmoor")},
                                                           {QStringLiteral("vault_sync_enabled"), true}});
    SeedAccount dana = seed.account(QStringLiteral("dana"));
    RelayAgentProcess &agent = start_signed_in(dana);
    const auto sync_of = [](const QJsonObject &s) {
        return vault_of(s).value(QStringLiteral("sync")).toObject();
    };
    const auto plan_in = [&](const QJsonObject &s) {
        const QJsonObject sync = sync_of(s);
        return sync.value(QStringLiteral("context_workspace_id")).toString()
                   == vault_of(s).value(QStringLiteral("selected_workspace_id")).toString()
               && !sync.value(QStringLiteral("context_loading")).toBool()
               && sync.value(QStringLiteral("entitlements_loaded")).toBool()
               && sync.value(QStringLiteral("vault_sync_enabled")).toBool();
    };
    const auto describe = [&] { return QJsonDocument(sync_of(agent.snapshot())).toJson().toStdString(); };

    const ipc::RpcResponse first =
        agent.request(QStringLiteral("vault.createVault"), first_vault_params(QStringLiteral("Family")));
    expect_opened_at_root(first, QStringLiteral("Family"));
    EXPECT_TRUE(agent.wait_for_snapshot(plan_in, 20000)) << describe();

    // The plan check of the next vault fails: the context says so, and nothing is loaded.
    const QString entitlements = QStringLiteral("/api/v1/get-user-entitlements");
    vorlen::devservice::DevFault refused;
    refused.status = 500;
    refused.body = "{}";
    for (int i = 0; i < 20; ++i)
        host.service().queue_fault(entitlements, refused);
    const ipc::RpcResponse second =
        agent.request(QStringLiteral("vault.createVault"), {{QStringLiteral("name"), QStringLiteral("Photos")}});
    expect_opened_at_root(second, QStringLiteral("Photos"));
    const QString photos = vault_of(second.result).value(QStringLiteral("selected_workspace_id")).toString();
    ASSERT_TRUE(agent.wait_for_snapshot([&](const QJsonObject &s) {
        const QJsonObject sync = sync_of(s);
        return sync.value(QStringLiteral("context_workspace_id")).toString() == photos
               && !sync.value(QStringLiteral("context_loading")).toBool()
               && !sync.value(QStringLiteral("context_error")).toString().isEmpty();
    }, 20000)) << describe();
    const QJsonObject failed = sync_of(agent.snapshot());
    EXPECT_FALSE(failed.value(QStringLiteral("entitlements_loaded")).toBool());
    EXPECT_FALSE(failed.value(QStringLiteral("vault_sync_enabled")).toBool());

    // Asked again once the service answers: the plan comes in for the open vault.
    host.service().clear_faults(entitlements);
    const ipc::RpcResponse retried = agent.request(QStringLiteral("vault.sync.refreshContext"));
    ASSERT_TRUE(result_ok(retried)) << describe();
    EXPECT_TRUE(agent.wait_for_snapshot(plan_in, 20000)) << describe();
    EXPECT_TRUE(sync_of(agent.snapshot()).value(QStringLiteral("context_error")).toString().isEmpty());

    // Locked, there is no open vault to ask for.
    ASSERT_TRUE(result_ok(agent.request(QStringLiteral("vault.lock"))));
    const ipc::RpcResponse locked = agent.request(QStringLiteral("vault.sync.refreshContext"));
    ASSERT_TRUE(locked.valid && locked.ok);
    EXPECT_FALSE(locked.result.value(QStringLiteral("ok")).toBool());
}

// The teams side: ada owns "Design" and "Unready", cy may create team vaults in "Design", and
// ada is a plain member of cy's "Corner".
TEST_F(AgentVaultProvisioningProcessTest, TeamVaultsByTheOwnerAndByAMemberWhoMayCreateThem)
{
    SeedAccount ada = seed.account(QStringLiteral("ada"));
    SeedAccount cy = seed.account(QStringLiteral("cy"));
    SeedAccount eve = seed.account(QStringLiteral("eve"));
    ASSERT_TRUE(seed.first_personal_vault(ada, QStringLiteral("Ada's")));
    ASSERT_TRUE(seed.first_personal_vault(cy, QStringLiteral("Cy's")));
    const QString design = QStringLiteral("00000000-0000-4000-8000-00000000d001");
    const QString corner = QStringLiteral("00000000-0000-4000-8000-00000000d002");
    const QString unready = QStringLiteral("00000000-0000-4000-8000-00000000d003");
    const QString keyless = QStringLiteral("00000000-0000-4000-8000-00000000d004");
    const auto member = [](const QString &username, const char *role) {
        return QJsonObject{{QStringLiteral("username"), username}, {QStringLiteral("role"), QString::fromLatin1(role)},
                           {QStringLiteral("status"), QStringLiteral("active")}};
    };
    ASSERT_TRUE(host.service().teams_seed(design, QStringLiteral("Design"), ada.username,
                                          {member(cy.username, "Manage Teams")}));
    ASSERT_TRUE(host.service().teams_seed(corner, QStringLiteral("Corner"), cy.username,
                                          {member(ada.username, "Zazuv")}));
    ASSERT_TRUE(host.service().teams_seed(unready, QStringLiteral("Unready"), ada.username));
    ASSERT_TRUE(host.service().teams_seed(keyless, QStringLiteral("Keyless"), eve.username,
                                          {member(cy.username, "Manage Teams")}));
    ASSERT_TRUE(host.service().teams_workspace(
        {{QStringLiteral("team_id"), unready}, {QStringLiteral("access_ready"), false}}));

    const int seeded = create_calls();
    RelayAgentProcess &a = start_signed_in(ada);
    RelayAgentProcess &c = start_signed_in(cy);
    const auto refresh_teams = [](RelayAgentProcess &agent) {
        const ipc::RpcResponse reply = agent.request(QStringLiteral("teams.refreshWorkspaces"));
        return reply.valid && reply.ok && reply.result.value(QStringLiteral("ok")).toBool();
    };
    ASSERT_TRUE(refresh_teams(a));
    ASSERT_TRUE(refresh_teams(c));
    const auto create = [](RelayAgentProcess &agent, const QString &name, const QString &team) {
        return agent.request(QStringLiteral("vault.createVault"),
                             {{QStringLiteral("name"), name}, {QStringLiteral("team_id"), team}});
    };

    // Locked key material first, then the team rules.
    ipc::RpcResponse reply = create(a, QStringLiteral("Design vault"), design);
    EXPECT_FALSE(result_ok(reply));
    EXPECT_EQ(error_of(reply), QStringLiteral("Unlock key material before creating a team Vault."));
    for (RelayAgentProcess *agent : {&a, &c})
        ASSERT_TRUE(result_ok(agent->request(QStringLiteral("vault.unlock"),
                                             {{QStringLiteral("secret"), agent == &a ? ada.password : cy.password}})));
    reply = create(a, QStringLiteral("Nope"), corner);
    EXPECT_EQ(error_of(reply), QStringLiteral("You do not have permission to create team Vaults."));
    reply = create(a, QStringLiteral("Nope"), unready);
    EXPECT_EQ(error_of(reply), QStringLiteral("Open this team in its home region before creating a Vault."));
    EXPECT_EQ(create_calls(), seeded);
    // A delegated vault for an owner without key material stops before the create call.
    reply = create(c, QStringLiteral("Nope"), keyless);
    EXPECT_FALSE(result_ok(reply));
    EXPECT_EQ(error_of(reply),
              QStringLiteral("The team owner must configure Vault unlock material before delegated Vault creation."));
    EXPECT_EQ(create_calls(), seeded);

    // The owner: no teams call and no owner's copy.
    const auto access_calls = [&] {
        return host.service().requests_to(QStringLiteral("/api/v1/team-vault-access")).size();
    };
    const auto access_before = access_calls();
    reply = create(a, QStringLiteral("Design vault"), design);
    expect_opened_at_root(reply, QStringLiteral("Design vault"));
    EXPECT_EQ(access_calls(), access_before);
    EXPECT_EQ(last_create_body().value(QStringLiteral("team_id")).toString(), design);
    EXPECT_FALSE(last_create_body().contains(QStringLiteral("owner_sealed_tmk_b64")));

    // An owner's key one byte short is never sealed to.
    vorlen::devservice::DevFault short_key;
    short_key.status = 200;
    short_key.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    short_key.body = QJsonDocument(QJsonObject{
        {QStringLiteral("team_id"), design}, {QStringLiteral("vaults"), QJsonArray()},
        {QStringLiteral("access"), QJsonArray()},
        {QStringLiteral("members"),
         QJsonArray{QJsonObject{{QStringLiteral("member_id"), QStringLiteral("member-1")},
                                {QStringLiteral("email"), QStringLiteral("ada@example.test")},
                                {QStringLiteral("status"), QStringLiteral("active")},
                                {QStringLiteral("team_role"), QStringLiteral("Manage Teams")},
                                {QStringLiteral("access_public_key_b64"),
                                 QString::fromLatin1(QByteArray(1183, 'k').toBase64())},
                                {QStringLiteral("access_key_algorithm"), 2},
                                {QStringLiteral("is_team_owner"), true},
                                {QStringLiteral("has_vault_key_material"), true}}}}}).toJson();
    host.service().queue_fault(QStringLiteral("/api/v1/team-vault-access"), short_key);
    const int before_short = create_calls();
    reply = create(c, QStringLiteral("Nope"), design);
    EXPECT_FALSE(result_ok(reply));
    EXPECT_EQ(error_of(reply), QStringLiteral("ML-KEM-768 public key has unexpected size"));
    EXPECT_EQ(create_calls(), before_short);

    // The member: the owner's key from the teams API, and the owner's copy sealed to it.
    reply = create(c, QStringLiteral("Delegated"), design);
    expect_opened_at_root(reply, QStringLiteral("Delegated"));
    EXPECT_EQ(access_calls(), access_before + 2);
    EXPECT_TRUE(last_create_body().contains(QStringLiteral("owner_sealed_tmk_b64")));
    const QString delegated_workspace = vault_of(reply.result).value(QStringLiteral("selected_workspace_id")).toString();
    QString delegated;
    for (const QJsonValue &w : vault_of(reply.result).value(QStringLiteral("workspaces")).toArray())
        if (w.toObject().value(QStringLiteral("workspace_id")).toString() == delegated_workspace)
            delegated = w.toObject().value(QStringLiteral("vault_id")).toString();
    QStringList grantees;
    for (const QJsonValue &grant : host.service().vault_state(delegated).value(QStringLiteral("team_grants")).toArray())
        grantees.append(grant.toObject().value(QStringLiteral("username")).toString());
    grantees.sort();
    EXPECT_EQ(grantees, (QStringList{ada.username, cy.username}));

    // The owner opens the delegated vault with their own password.
    ASSERT_TRUE(result_ok(a.request(QStringLiteral("vault.lock"))));
    ASSERT_TRUE(result_ok(a.request(QStringLiteral("vault.refresh"),
                                    {{QStringLiteral("domains"), QJsonArray{QStringLiteral("workspaces")}}})));
    QString owner_workspace;
    ASSERT_TRUE(a.wait_for_snapshot([&](const QJsonObject &s) {
        for (const QJsonValue &w : vault_of(s).value(QStringLiteral("workspaces")).toArray())
            if (w.toObject().value(QStringLiteral("vault_id")).toString() == delegated)
                owner_workspace = w.toObject().value(QStringLiteral("workspace_id")).toString();
        return !owner_workspace.isEmpty();
    }, kWaitMs));
    ASSERT_TRUE(a.request(QStringLiteral("vault.selectWorkspace"), {{QStringLiteral("workspace_id"), owner_workspace}}).ok);
    ASSERT_TRUE(result_ok(a.request(QStringLiteral("vault.unlock"), {{QStringLiteral("secret"), ada.password}})));
    EXPECT_TRUE(a.wait_for_snapshot([&](const QJsonObject &s) {
        const QJsonObject vault = vault_of(s);
        return vault.value(QStringLiteral("selected_workspace_id")).toString() == owner_workspace
               && vault.value(QStringLiteral("unlocked")).toBool() && vault.value(QStringLiteral("browser_loaded")).toBool()
               && !vault.value(QStringLiteral("loading")).toBool();
    }, kWaitMs)) << vault_of(a.snapshot()).value(QStringLiteral("error")).toString().toStdString();
    EXPECT_TRUE(vault_of(a.snapshot()).value(QStringLiteral("error")).toString().isEmpty());
}

} // namespace agent_vault_provisioning_process_test
