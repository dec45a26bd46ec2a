// A sender's agent, not signed in, reaches someone else's Vault Intake by its link over the
// real socket: the manifest loads anonymously, bad links are refused before any request, and
// the upload keeps its interim answer.
#include "devservice/core/dev_service_host.h"
#include "support/relay_agent_process.h"
#include "support/vault_devservice_seed.h"

#include <QJsonObject>

#include <gtest/gtest.h>

namespace agent_vault_public_intake_process_test {

using vorlen::desktop::testing::RelayAgentProcess;
using vorlen::desktop::vault::testing::SeedAccount;
using vorlen::desktop::vault::testing::VaultDevServiceSeed;
namespace ipc = vorlen::desktop::ipc;

QJsonObject vault_of(const ipc::RpcResponse &response)
{
    return response.result.value(QStringLiteral("vault")).toObject();
}

bool result_ok(const ipc::RpcResponse &response)
{
    return response.valid && response.ok && response.result.value(QStringLiteral("ok")).toBool();
}

TEST(AgentVaultPublicIntakeProcessTest, ASenderWhoIsNotSignedInLoadsAnIntakeByItsLink)
{
    vorlen::devservice::DevServiceHost host;
    ASSERT_TRUE(host.started());
    VaultDevServiceSeed seed(host);
    SeedAccount owner = seed.account(QStringLiteral("petra"));
    ASSERT_TRUE(seed.first_personal_vault(owner, QStringLiteral("Petra home")));
    vorlen::desktop::vault::VaultIntakeSettings settings;
    settings.require_human_verification = true;
    auto intake = seed.intake_vault(owner, QStringLiteral("Scans"), settings, QString());
    ASSERT_TRUE(intake) << seed.last_error().toStdString();
    const QString token = seed.intake_token(*intake);
    ASSERT_FALSE(token.isEmpty());

    RelayAgentProcess agent(QStringLiteral("vault-public-intake"), RelayAgentProcess::service_config(host.service()));
    QString error;
    ASSERT_TRUE(agent.start(&error)) << error.toStdString();
    const auto load = [&](const QString &link) {
        return agent.request(QStringLiteral("vault.loadPublicVaultIntake"),
                             QJsonObject{{QStringLiteral("vault_intake_link"), link}});
    };

    // The test agent's configuration allows plain http off loopback, so a remote http link is
    // refused only in the service's own tests.
    host.service().clear_requests();
    for (const QString &link : {QString(), QStringLiteral("vault-intake/"), QStringLiteral("https://h/x/vault-intake"),
                                QStringLiteral("https://h/vault-intake/%20%20"), QStringLiteral("ftp://h/vault-intake/t"),
                                QStringLiteral("javascript://h/vault-intake/t")}) {
        const ipc::RpcResponse refused = load(link);
        ASSERT_TRUE(refused.valid) << link.toStdString();
        EXPECT_FALSE(result_ok(refused)) << link.toStdString();
        EXPECT_EQ(vault_of(refused).value(QStringLiteral("public_vault_intake_error")).toString(),
                  QStringLiteral("Enter a valid Vault Intake link."))
            << link.toStdString();
    }
    EXPECT_TRUE(host.service().requests().isEmpty()) << "refused before any request";

    const QString origin = host.base_url().adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    for (const QString &link : {token, origin + QStringLiteral("/de/vault-intake/") + token + QStringLiteral("/x")}) {
        const ipc::RpcResponse loaded = load(link);
        ASSERT_TRUE(result_ok(loaded)) << link.toStdString() << " "
                                       << vault_of(loaded).value(QStringLiteral("public_vault_intake_error")).toString().toStdString();
        const QJsonObject v = vault_of(loaded);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_manifest")).toObject().value(QStringLiteral("vault_id")).toString(),
                  intake->vault_id);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_url")).toString(), origin + QStringLiteral("/vault-intake/") + token);
        EXPECT_EQ(v.value(QStringLiteral("public_vault_intake_api_base_url")).toString(), origin);
    }
    const auto manifest_calls = host.service().requests_to(QStringLiteral("/api/v1/vault-intake/") + token);
    EXPECT_EQ(manifest_calls.size(), 2);
    for (const auto &call : manifest_calls)
        EXPECT_TRUE(call.header_values("Cookie").isEmpty());

    const ipc::RpcResponse reopen = agent.request(QStringLiteral("vault.reopenPublicVaultIntakeVerification"));
    EXPECT_FALSE(result_ok(reopen));
    EXPECT_EQ(vault_of(reopen).value(QStringLiteral("public_vault_intake_error")).toString(),
              QStringLiteral("No browser verification is waiting."));
    const ipc::RpcResponse upload = agent.request(QStringLiteral("vault.queuePublicVaultIntakeUpload"));
    ASSERT_TRUE(upload.valid);
    EXPECT_FALSE(upload.ok);
    EXPECT_EQ(upload.error_message, QStringLiteral("This Vault feature is not available in this version yet."));

    ASSERT_TRUE(agent.stop(&error)) << error.toStdString();
}

} // namespace agent_vault_public_intake_process_test
