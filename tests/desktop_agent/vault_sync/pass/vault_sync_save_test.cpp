// Saving the pass: the batch of tracking rows in one transaction against a real database, a
// store that refuses part of it, a cancel before the write, and the completed result.

#include "../vault_sync_synced_root.h"

#include "support/qt_gtest_printers.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace vorlen::desktop::vault_sync::testing {
namespace {

// Rows built here differ only in path, version and the object id made from the path: "a.txt" gives
// "id:a.txt". The version is what tells an old row from its replacement in the checks.
DesktopVaultSyncItem tracked_row(const QString &path, std::int32_t version)
{
    DesktopVaultSyncItem row;
    row.sync_root_id = QStringLiteral("root-1");
    row.relative_path = path;
    row.object_id = QStringLiteral("id:") + path;
    row.parent_object_id = QStringLiteral("parent");
    row.object_kind = QStringLiteral("file");
    row.local_fingerprint = QStringLiteral("4:1700000000000");
    row.object_version = version;
    return row;
}

class VaultSyncSaveTest : public VaultSyncPassTest
{
protected:
    void SetUp() override
    {
        // The base fixture is set up before the root is saved. A fatal assertion in SetUp makes
        // GoogleTest skip the test body, so no test runs without its stored root.
        VaultSyncPassTest::SetUp();
        SqliteDesktopStateStore store(context().state_database_path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.save_vault_sync_root(context().root));
    }

    // Reads by database path instead of through a pass's store, so the checks look at what reached
    // the database.
    [[nodiscard]] std::vector<DesktopVaultSyncItem> stored_rows() const
    {
        return stored_tracking_rows(context().state_database_path, QStringLiteral("root-1"));
    }

    // Another connection adds what a failing disk would do to the one write of the save.
    void refuse_rows_at(const QString &path) const
    {
        const QString name = QStringLiteral("refuse-") + path;
        {
            // The inner block ends the lives of the query and the handle before removeDatabase
            // runs; Qt warns that the connection is still in use if either one outlives it.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(context().state_database_path);
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            // The trigger is part of the database's schema, so it outlasts this connection and
            // also acts on the pass's writes. In SQLite, raise(abort) undoes only the failing
            // statement and leaves the transaction open, so rows inserted earlier in it vanish
            // only if the store rolls back.
            ASSERT_TRUE(query.exec(QStringLiteral(
                "create trigger refuse_row before insert on vault_sync_items when new.relative_path = '%1' "
                "begin select raise(abort, 'database or disk is full'); end").arg(path)))
                << query.lastError().text().toStdString();
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    }
};

TEST_F(VaultSyncSaveTest, TheBatchIsWrittenInOneTransactionOrNotAtAll)
{
    const std::vector<DesktopVaultSyncItem> before = {tracked_row(QStringLiteral("a.txt"), 1)};
    // The refused b.txt sits in the middle: a surviving a.txt at version 2 would show a missing
    // rollback, and a stored c.txt would show that the write went on after the refusal.
    const std::vector<DesktopVaultSyncItem> batch
        = {tracked_row(QStringLiteral("a.txt"), 2), tracked_row(QStringLiteral("b.txt"), 1),
            tracked_row(QStringLiteral("c.txt"), 1)};
    {
        auto pass = pass_for(context());
        ASSERT_TRUE(pass->store->save_vault_sync_items(before));
    }
    refuse_rows_at(QStringLiteral("b.txt"));

    auto pass = pass_for(context());
    pass->watch_directories = {local_root};
    const VaultSyncWorkerResult failed = vault_sync_save_pass(*pass, batch, 2, 1, false, false, 5);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.cancelled);
    EXPECT_FALSE(failed.message.trimmed().isEmpty());
    // The pass was given a folder to watch and a count of 2 deletions, so the empty list and the
    // zero come from the failure and not from empty input.
    EXPECT_TRUE(failed.watch_directories.isEmpty());
    EXPECT_EQ(failed.deletions, 0);
    // Nothing of the batch landed, the row written before it kept its version.
    const std::vector<DesktopVaultSyncItem> rows = stored_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().relative_path, QStringLiteral("a.txt"));
    EXPECT_EQ(rows.front().object_version, 1);
}

TEST_F(VaultSyncSaveTest, ACancelBeforeTheSaveWritesNothing)
{
    // Kept in a variable because the flag is raised through it after the pass has been built.
    VaultSyncWorkerContext c = context();
    auto pass = pass_for(c);
    // The pass's copy of the context shares the flag.
    c.cancel_flag->store(true);
    const VaultSyncWorkerResult r
        = vault_sync_save_pass(*pass, {tracked_row(QStringLiteral("a.txt"), 1)}, 0, 0, false, false, 0);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, QStringLiteral("Vault Sync canceled"));
    // SetUp stores only the root, so a row found here could come only from the cancelled save.
    EXPECT_TRUE(stored_rows().empty());
}

TEST_F(VaultSyncSaveTest, ACompletedPassCarriesItsCountsAndEachWatchedFolderOnce)
{
    // The last column is the expected result: either of the two flags alone is enough to request
    // another plan.
    const struct
    {
        const char *name;
        bool replan_needed;
        bool stop_after_action;
        bool replan_requested;
    } cases[] = {
        {"nothing left", false, false, false},
        {"the plan asked again", true, false, true},
        {"the loop stopped after a vault change", false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so from the second on the save meets the a.txt row of the
        // case before and must replace it for the count to stay at one.
        auto pass = pass_for(context());
        LocalNode file;
        file.set_relative_path(QStringLiteral("a.txt"));
        // The same file twice must count as 2: the result reports the length of the list, not
        // distinct paths.
        pass->local_files = {file, file};
        pass->local_dirs = {LocalNode{}};
        pass->remote_nodes.insert(QStringLiteral("a.txt"), RemoteNode{});
        pass->plan.deferred_uploads = 3;
        pass->plan.deferred_downloads = 4;
        const QString made = local_root + QStringLiteral("/made");
        // Repeats are interleaved, so dropping only adjacent ones would not do: root, made, root,
        // made must become root, made, in order of first appearance.
        pass->watch_directories = {local_root, made, local_root, made};
        const VaultSyncWorkerResult r = vault_sync_save_pass(
            *pass, {tracked_row(QStringLiteral("a.txt"), 3)}, 2, 1, c.replan_needed, c.stop_after_action, 7);
        ASSERT_TRUE(r.ok) << r.message.toStdString();
        EXPECT_FALSE(r.cancelled);
        EXPECT_EQ(r.replan_requested, c.replan_requested);
        EXPECT_EQ(r.deletions, 2);
        EXPECT_EQ(r.skipped, 1);
        EXPECT_EQ(r.deferred_uploads, 3);
        EXPECT_EQ(r.deferred_downloads, 4);
        EXPECT_EQ(r.local_files, 2);
        EXPECT_EQ(r.local_dirs, 1);
        EXPECT_EQ(r.remote_items, 1);
        EXPECT_EQ(r.watch_directories, QStringList({local_root, made}));
        EXPECT_EQ(r.root.sync_root_id, QStringLiteral("root-1"));
        const std::vector<DesktopVaultSyncItem> rows = stored_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows.front().object_version, 3);
    }
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
