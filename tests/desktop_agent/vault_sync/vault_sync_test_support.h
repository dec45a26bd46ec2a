#pragma once

// A vault of ann's on the devservice over real sockets, a real folder and a state database per
// test, and the context a pass of that root gets.

#include "desktop_agent/vault_sync/pass/vault_sync_worker_p.h"
#include "devservice/core/dev_service_host.h"
#include "support/scoped_permission_checks.h"
#include "support/vault_devservice_seed.h"
#include "support/vault_sync_peer.h"

#include <QDir>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

namespace vorlen::desktop::vault_sync::testing {

using vault::testing::SeedAccount;
using vault::testing::SeedVault;
using vault::testing::VaultDevServiceSeed;
using vault::testing::VaultSyncPeer;

// One devservice and one vault for a whole suite: making a vault costs an Argon2id derivation.
// The suite checks `vault` (and `seed.last_error()` when it is empty).
struct VaultSyncSuiteVault
{
    VaultSyncSuiteVault(const QString &username, const QString &vault_name)
    {
        if (!host.started())
            return;
        account = seed.account(username);
        vault = seed.first_personal_vault(account, vault_name);
    }

    devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount account;
    std::optional<SeedVault> vault;
};

class VaultSyncPassTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(dir.isValid());
        account = seed.account(QStringLiteral("ann"));
        const std::optional<SeedVault> made = seed.first_personal_vault(account, QStringLiteral("Sync"));
        ASSERT_TRUE(made) << seed.last_error().toStdString();
        vault = *made;
        local_root = dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(local_root));
    }

    [[nodiscard]] VaultSyncWorkerContext context() const
    {
        VaultSyncWorkerContext c;
        c.run_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        c.root.sync_root_id = QStringLiteral("root-1");
        c.root.workspace_id = QStringLiteral("personal");
        c.root.vault_id = vault.vault_id;
        c.root.scope_object_id = vault.root_object_id;
        c.root.local_path = local_root;
        c.root.last_error = QStringLiteral("earlier");
        c.root.updated_at = 17;
        c.workspace.vault_id = vault.vault_id;
        c.workspace.workspace_id = QStringLiteral("personal");
        c.workspace.root_object_id = vault.root_object_id;
        c.workspace.can_write = true;
        c.vault_config = seed.config(account, vault.authorization_generation);
        c.state_database_path = dir.filePath(QStringLiteral("state.db"));
        c.search_scope_object_id = vault.root_object_id;
        c.metadata_key = vault.root_dir_key;
        c.intake_key_context = vault.intake;
        c.cancel_flag = std::make_shared<std::atomic_bool>(false);
        c.local_path_policy_override = LocalPathPolicy{LocalPathPlatform::Posix, false};
        return c;
    }

    // A pass with its store open, ready to run phases one by one; the fixture keeps its context.
    [[nodiscard]] std::unique_ptr<VaultSyncPass> pass_for(VaultSyncWorkerContext given)
    {
        held_contexts.push_back(std::make_unique<VaultSyncWorkerContext>(std::move(given)));
        const VaultSyncWorkerContext &c = *held_contexts.back();
        auto pass = std::make_unique<VaultSyncPass>(c, no_progress);
        pass->store = std::make_unique<SqliteDesktopStateStore>(c.state_database_path);
        EXPECT_TRUE(pass->store->open());
        pass->client = std::make_unique<vault::VaultClient>(c.vault_config);
        return pass;
    }

    [[nodiscard]] VaultSyncPeer peer() { return VaultSyncPeer(seed, account, vault); }

    // The vault's snapshot as its own client reads it, for an override to change.
    [[nodiscard]] vault::VaultSyncSnapshotResult real_snapshot() const
    {
        vault::VaultClient client(seed.config(account, vault.authorization_generation));
        vault::VaultSyncSnapshotResult snapshot
            = client.sync_snapshot(vault.vault_id, vault.root_object_id, nullptr);
        EXPECT_TRUE(snapshot.ok) << snapshot.error.toStdString();
        return snapshot;
    }

    // An item the vault could list, its name sealed with the vault's real key.
    [[nodiscard]] vault::VaultSyncItem sealed_item(const QString &parent, const QString &kind,
        const QString &name, const QString &object_id = QUuid::createUuid().toString(QUuid::WithoutBraces)) const
    {
        vault::VaultSyncItem item;
        item.object_id = object_id;
        item.parent_object_id = parent;
        item.object_kind = kind;
        const vault::VaultMetadataEncryptResult sealed = vault::encrypt_vault_object_metadata(
            vault.root_dir_key, vault::build_vault_metadata_payload(name, QStringLiteral("text/plain"), 0),
            vault.vault_id, parent, kind, vault::VaultMetadataGeneration(1),
            vault::VaultMetadataSchemaVersion(1), vault::VaultObjectUuid(object_id),
            vault::VaultMetadataAead::v2);
        EXPECT_TRUE(sealed.ok) << sealed.error.toStdString();
        item.encrypted_metadata = sealed.metadata;
        item.has_encrypted_metadata = true;
        return item;
    }

    [[nodiscard]] qsizetype snapshot_requests()
    {
        return host.service()
            .requests_to(QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault.vault_id))
            .size();
    }

    devservice::DevServiceHost host;
    VaultDevServiceSeed seed{host};
    SeedAccount account;
    SeedVault vault;
    QTemporaryDir dir;
    QString local_root;
    VaultSyncProgressCallback no_progress;
    std::vector<std::unique_ptr<VaultSyncWorkerContext>> held_contexts;
};

using ScopedPermissionChecks = vf::test_support::ScopedPermissionChecks;

} // namespace vorlen::desktop::vault_sync::testing
