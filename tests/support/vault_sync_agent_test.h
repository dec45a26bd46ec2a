#pragma once

// What every Vault Sync process test starts from: the devservice over real sockets with a plan
// that includes Vault Sync, one account with its first vault, a folder to bind (not made yet)
// and a real agent on a profile of its own, which the test starts when it is ready.

#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_agent.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace vorlen::desktop::testing {

class VaultSyncAgentTest : public ::testing::Test
{
protected:
    // The account `name` (signing in with "sign-in password of " and its name), its first vault
    // `vault_name`, and the agent's profile `profile` numbered by the test that makes it.
    VaultSyncAgentTest(QString name, QString vault_name, QString profile)
        : name_(std::move(name))
        , vault_name_(std::move(vault_name))
        , profile_(std::move(profile))
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(host.started());
        account = seed.account(name_);
        const std::optional<vault::testing::SeedVault> made = seed.first_personal_vault(account, vault_name_);
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
        plan_includes_vault_sync(true);
        folder = QDir(dir.path()).filePath(QStringLiteral("Sync"));
        agent = make_agent();
    }

    // An agent on a profile no other agent of the program had; `settings` go into its
    // configuration file over the service's.
    std::unique_ptr<VaultSyncAgent> make_agent(const QJsonObject &settings = {})
    {
        QJsonObject config = RelayAgentProcess::service_config(host.service());
        for (auto it = settings.begin(); it != settings.end(); ++it)
            config.insert(it.key(), it.value());
        return std::make_unique<VaultSyncAgent>(QStringLiteral("%1-%2").arg(profile_).arg(++profiles_), config);
    }

    void TearDown() override
    {
        host.service().release_held();
        if (agent && agent->process().running()) {
            QString error;
            EXPECT_TRUE(agent->stop(&error)) << error.toStdString();
        }
    }

    void plan_includes_vault_sync(bool included)
    {
        host.service().set_entitlements(QString(), QJsonObject{{QStringLiteral("plan"), QStringLiteral("Brenmoor")},
                                                               {QStringLiteral("vault_sync_enabled"), included},
                                                               {QStringLiteral("resume_enabled"), true}});
    }

    void start_agent()
    {
        QString error;
        ASSERT_TRUE(agent->start(&error)) << error.toStdString();
        started = true;
    }

    // With the recovery phrase, which spares an Argon2id over 256 MiB but leaves nothing for a
    // restart; or with the password, remembered, for a test whose agent opens the vault again.
    void start_signed_in_and_unlocked(bool remember_password = false)
    {
        ASSERT_NO_FATAL_FAILURE(start_agent());
        QString error;
        const QString sign_in_password = QStringLiteral("sign-in password of ") + account.username;
        ASSERT_TRUE(remember_password
                        ? agent->sign_in_and_unlock(host.service(), account.username, sign_in_password,
                                                    account.password, &error)
                        : agent->sign_in_and_unlock_with_recovery(host.service(), account.username, sign_in_password,
                                                                  account.recovery_phrase, &error))
            << error.toStdString();
    }

    QTemporaryDir dir;
    vorlen::devservice::DevServiceHost host;
    vault::testing::VaultDevServiceSeed seed{host};
    vault::testing::SeedAccount account;
    vault::testing::SeedVault vault;
    QString folder;
    std::unique_ptr<VaultSyncAgent> agent;
    // The agent was started, so it wrote a log.
    bool started = false;

private:
    QString name_;
    QString vault_name_;
    QString profile_;
    inline static int profiles_ = 0;
};

} // namespace vorlen::desktop::testing
