// "Delete now" against the devservice over real sockets: a vault with folders and files made
// by the seed, deleted at once there, their local copies moved into the sync trash by a job
// that proves the deletions with the vault's own sync snapshot. Hostile snapshots, before or
// after the move, leave the folder as it was.

#include "desktop_client/vault_sync/vault_sync_immediate_trash_runtime.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"
#include "devservice/core/dev_service.h"
#include "devservice/core/dev_service_host.h"

#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"
#include "support/vault_devservice_seed.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace vault_sync_immediate_trash_service_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::VaultClient;
using vorlen::desktop::vault::VaultDeleteObjectRequest;
using vorlen::devservice::DevServiceHost;
namespace seed = vorlen::desktop::vault::testing;

QString q(const char *text)
{
    return QString::fromUtf8(text);
}

class ImmediateTrashServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host_.started());
        host_.service().set_clock([this] { return now_.load(); });
        account_ = seed_.account(q("ada"));
        const auto vault = seed_.first_personal_vault(account_, q("Household"));
        ASSERT_TRUE(vault) << seed_.last_error().toStdString();
        vault_ = *vault;
        const auto docs = seed_.folder(account_, vault_, QString(), q("docs"));
        ASSERT_TRUE(docs) << seed_.last_error().toStdString();
        const auto a
            = seed_.upload_file(account_, vault_, docs->object_id, q("a.txt"), "a of the vault");
        const auto b = seed_.upload_file(account_, vault_, QString(), q("b.txt"), "b of the vault");
        const auto keep = seed_.upload_file(account_, vault_, QString(), q("keep.txt"), "keep");
        ASSERT_TRUE(a && b && keep) << seed_.last_error().toStdString();
        ids_ = { { q("docs"), docs->object_id }, { q("docs/a.txt"), a->object_id },
            { q("b.txt"), b->object_id }, { q("keep.txt"), keep->object_id } };

        ASSERT_TRUE(scratch_.isValid());
        root_path_ = QDir(scratch_.path()).canonicalPath() + q("/Household");
        ASSERT_TRUE(QDir().mkpath(root_path_ + q("/docs")));
        write(q("docs/a.txt"), "a of the vault");
        write(q("b.txt"), "b of the vault");
        write(q("keep.txt"), "keep");

        database_path_ = QDir(scratch_.path()).canonicalPath() + q("/state.sqlite");
        store_ = std::make_unique<SqliteDesktopStateStore>(database_path_);
        QString error;
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();
        root_.sync_root_id = q("root-1");
        root_.workspace_id = q("ws-1");
        root_.vault_id = vault_.vault_id;
        root_.local_path = root_path_;
        ASSERT_TRUE(store_->save_vault_sync_root(root_, &error)) << error.toStdString();
        std::vector<DesktopVaultSyncItem> rows;
        for (const auto &[path, id] : ids_) {
            DesktopVaultSyncItem row;
            row.sync_root_id = root_.sync_root_id;
            row.relative_path = path;
            row.object_id = id;
            row.parent_object_id
                = path == q("docs/a.txt") ? ids_.at(q("docs")) : vault_.root_object_id;
            row.object_kind = path == q("docs") ? q("folder") : q("file");
            row.updated_at = 10;
            rows.push_back(row);
        }
        ASSERT_TRUE(store_->save_vault_sync_items(rows, &error)) << error.toStdString();
    }

    void write(const QString &relative, const QByteArray &content)
    {
        QFile file(root_path_ + QLatin1Char('/') + relative);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        file.write(content);
    }

    // "Delete now" in the vault, as the user's request does it.
    void delete_now(const QStringList &paths)
    {
        VaultClient client(seed_.config(account_, vault_.authorization_generation));
        for (const QString &path : paths) {
            VaultDeleteObjectRequest request;
            request.object_id = ids_.at(path);
            request.object_ids = { request.object_id };
            request.delete_now = true;
            const auto result = client.delete_object(vault_.vault_id, request);
            ASSERT_TRUE(result.ok) << result.error.toStdString();
        }
        now_ += 5;
    }

    // The job as the engine makes it, with the account's real client settings.
    VaultSyncImmediateTrashJob job_for(const QStringList &paths)
    {
        QStringList requested;
        for (const QString &path : paths)
            requested << ids_.at(path);
        QString error;
        VaultSyncImmediateTrashJob job;
        job.root = root_;
        job.state_database_path = database_path_;
        job.batch_id = q("20260102-030405");
        job.storage_device_id = vault_sync_immediate_trash_storage_device_id(root_path_);
        job.root_identity = vault_sync_native_path_identity(root_path_);
        job.remote_root_object_id = vault_.root_object_id;
        job.client_config = seed_.config(account_, vault_.authorization_generation);
        job.requested_object_ids = requested;
        job.captured_tracking_items = store_->vault_sync_items(root_.sync_root_id, &error);
        const VaultSyncImmediateTrashResolveResult resolved
            = resolve_vault_sync_immediate_trash_targets(job.captured_tracking_items, requested);
        job.targets = resolved.targets;
        EXPECT_TRUE(resolved.unmapped_object_ids.isEmpty());
        return job;
    }

    // Through the runtime: a worker thread with its own connection and vault client.
    VaultSyncImmediateTrashResult run_in_runtime(VaultSyncImmediateTrashJob job)
    {
        VaultSyncImmediateTrashRuntime runtime;
        EXPECT_TRUE(runtime.enqueue(std::move(job)));
        std::optional<VaultSyncImmediateTrashResult> result;
        EXPECT_TRUE(runtime.startPendingFront(
            [&](auto, VaultSyncImmediateTrashResult r) { result = std::move(r); }));
        EXPECT_TRUE(drain_vault_sync_immediate_trash_activity(
            nullptr, [&] { return runtime.busy(); }, 60000, 2));
        EXPECT_TRUE(result.has_value());
        return result.value_or(VaultSyncImmediateTrashResult {});
    }

    QStringList stored_paths() const
    {
        QStringList paths;
        for (const DesktopVaultSyncItem &row : store_->vault_sync_items(root_.sync_root_id))
            paths << row.relative_path;
        return paths;
    }

    QString trashed(const QString &relative) const
    {
        return root_path_ + q("/.vorlenfile-sync/trash/20260102-030405/") + relative;
    }

    std::atomic<std::int64_t> now_ { 1'800'000'000 };
    DevServiceHost host_ { { q("EU") } };
    seed::VaultDevServiceSeed seed_ { host_ };
    seed::SeedAccount account_;
    seed::SeedVault vault_;
    std::map<QString, QString> ids_;
    QTemporaryDir scratch_;
    QString root_path_;
    QString database_path_;
    std::unique_ptr<SqliteDesktopStateStore> store_;
    DesktopVaultSyncRoot root_;
};

TEST_F(ImmediateTrashServiceTest, VaultDeletionsProvenBySnapshotMoveTheLocalCopies)
{
    const auto before = vf::test_support::file_digests_of(root_path_);
    delete_now({ q("docs"), q("b.txt") });
    const VaultSyncImmediateTrashResult result = run_in_runtime(job_for({ q("docs"), q("b.txt") }));
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    EXPECT_EQ(result.moved_local_relative_paths, (QStringList { q("b.txt"), q("docs") }));
    EXPECT_EQ(result.failures, 0);
    EXPECT_FALSE(QFileInfo::exists(root_path_ + q("/b.txt")));
    EXPECT_FALSE(QFileInfo::exists(root_path_ + q("/docs")));
    EXPECT_TRUE(QFileInfo(trashed(q("b.txt"))).isFile());
    EXPECT_TRUE(QFileInfo(trashed(q("docs/a.txt"))).isFile());
    EXPECT_TRUE(QFileInfo(root_path_ + q("/keep.txt")).isFile());
    EXPECT_EQ(stored_paths(), QStringList { q("keep.txt") });
    EXPECT_EQ(vf::test_support::file_digests_of(root_path_), before);
}

TEST_F(ImmediateTrashServiceTest, AnItemStillAliveInTheVaultIsNeverMoved)
{
    // Only trashed for 30 days, not deleted at once: the snapshot has no tombstone for it.
    VaultClient client(seed_.config(account_, vault_.authorization_generation));
    VaultDeleteObjectRequest request;
    request.object_id = ids_.at(q("b.txt"));
    request.object_ids = { request.object_id };
    ASSERT_TRUE(client.delete_object(vault_.vault_id, request).ok);
    now_ += 5;
    const auto tree = vf::test_support::tree_of(root_path_);
    const VaultSyncImmediateTrashResult result = run_in_runtime(job_for({ q("b.txt") }));
    EXPECT_FALSE(result.ok);
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_EQ(result.outcomes[0].message,
        q("The remote deletion was restored before the local move began."));
    EXPECT_FALSE(result.outcomes[0].retryable);
    EXPECT_EQ(vf::test_support::tree_of(root_path_), tree);
    EXPECT_EQ(stored_paths().size(), 4);
}

TEST_F(ImmediateTrashServiceTest, AHostileFirstSnapshotMovesNothing)
{
    delete_now({ q("b.txt") });
    // The same object listed twice: the client refuses the whole reply.
    ASSERT_TRUE(host_.service().vault_sync_next_snapshot(
        vault_.vault_id, { { q("duplicate_items"), QJsonArray { ids_.at(q("keep.txt")) } } }));
    const auto tree = vf::test_support::tree_of(root_path_);
    const VaultSyncImmediateTrashResult result = run_in_runtime(job_for({ q("b.txt") }));
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.message.isEmpty());
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_EQ(result.outcomes[0].message, result.message);
    EXPECT_TRUE(result.outcomes[0].retryable); // the snapshot itself failed
    EXPECT_FALSE(result.outcomes[0].moved);
    EXPECT_EQ(vf::test_support::tree_of(root_path_), tree);
    EXPECT_EQ(stored_paths().size(), 4);

    // A reply of another vault's root is read, but does not bind.
    ASSERT_TRUE(host_.service().vault_sync_next_snapshot(vault_.vault_id,
        { { q("set"),
            QJsonObject { { q("vault_id"), q("0f0f0f0f-0000-4000-8000-00000000000a") } } } }));
    const VaultSyncImmediateTrashResult foreign = run_in_runtime(job_for({ q("b.txt") }));
    EXPECT_FALSE(foreign.ok);
    EXPECT_FALSE(foreign.message.isEmpty());
    EXPECT_EQ(vf::test_support::tree_of(root_path_), tree);
}

TEST_F(ImmediateTrashServiceTest, AHostileSecondSnapshotPutsTheMovedItemsBack)
{
    delete_now({ q("docs"), q("b.txt") });
    const VaultSyncImmediateTrashJob job = job_for({ q("docs"), q("b.txt") });
    VaultSyncImmediateTrashContext context;
    context.root = job.root;
    context.state_database_path = job.state_database_path;
    context.batch_id = job.batch_id;
    context.storage_device_id = job.storage_device_id;
    context.root_identity = job.root_identity;
    context.remote_root_object_id = job.remote_root_object_id;
    context.client_config = job.client_config;
    context.require_remote_authority = true;
    context.targets = job.targets;
    context.captured_tracking_items = job.captured_tracking_items;
    // While the items move, the service is told to answer the next snapshot with a deletion
    // dated after the snapshot itself.
    context.before_rename = [this](const QString &, const QString &) {
        ASSERT_TRUE(host_.service().vault_sync_next_snapshot(vault_.vault_id,
            { { q("add_tombstones"),
                QJsonArray {
                    QJsonObject { { q("object_id"), q("0f0f0f0f-0000-4000-8000-00000000000b") },
                        { q("parent_object_id"), vault_.root_object_id },
                        { q("object_kind"), q("file") },
                        { q("deleted_at_epoch"), static_cast<qint64>(now_.load() + 100) } } } } }));
    };
    const auto tree = vf::test_support::tree_of(root_path_);
    const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.message.isEmpty());
    ASSERT_EQ(result.outcomes.size(), 2u);
    for (const VaultSyncImmediateTrashTargetOutcome &o : result.outcomes) {
        EXPECT_FALSE(o.moved);
        EXPECT_EQ(o.message,
            q("Remote deletion authority could not be revalidated. The local item was restored."));
    }
    // Only the trash folders the moves made are new; every item is back in place.
    auto after = vf::test_support::tree_of(root_path_);
    std::erase_if(
        after, [](const auto &entry) { return entry.first.startsWith(q(".vorlenfile-sync")); });
    EXPECT_EQ(after, tree);
    EXPECT_EQ(stored_paths().size(), 4);
}

} // namespace vault_sync_immediate_trash_service_test
