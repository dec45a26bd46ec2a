// The pass's frame and its remote snapshot: control edge cases, every exit's root, and the
// refusals of snapshots that do not belong to the root, from the devservice and the override.

#include "../vault_sync_test_support.h"

#include "support/qt_gtest_printers.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QThread>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace vorlen::desktop::vault_sync::testing {
namespace {

const QString kMismatched = QStringLiteral("The Vault server returned a mismatched sync snapshot.");

void expect_root_fields(const DesktopVaultSyncRoot &actual, const DesktopVaultSyncRoot &expected)
{
    EXPECT_EQ(actual.sync_root_id, expected.sync_root_id);
    EXPECT_EQ(actual.workspace_id, expected.workspace_id);
    EXPECT_EQ(actual.vault_id, expected.vault_id);
    EXPECT_EQ(actual.scope_object_id, expected.scope_object_id);
    EXPECT_EQ(actual.local_path, expected.local_path);
    EXPECT_EQ(actual.enabled, expected.enabled);
    EXPECT_EQ(actual.read_only, expected.read_only);
    EXPECT_EQ(actual.last_scan_at, expected.last_scan_at);
    EXPECT_EQ(actual.last_error, expected.last_error);
    EXPECT_EQ(actual.updated_at, expected.updated_at);
}

using VaultSyncFrameTest = VaultSyncPassTest;

TEST_F(VaultSyncFrameTest, CancelAtLaunchAndAGateThatNeverOpensMakeNoRequest)
{
    VaultSyncWorkerContext cancelled = context();
    cancelled.cancel_flag->store(true);
    cancelled.state_database_path = dir.filePath(QStringLiteral("never/opened.db"));
    VaultSyncWorkerResult r = run_vault_sync_worker(cancelled, {});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, QStringLiteral("Vault Sync canceled"));
    expect_root_fields(r.root, cancelled.root);
    EXPECT_FALSE(QFile::exists(cancelled.state_database_path));

    // The gate stays shut until the engine cancels; the pass waits on it, then gives up.
    VaultSyncWorkerContext gated = context();
    std::atomic_int asked{0};
    gated.background_work_allowed = [&asked, flag = gated.cancel_flag] {
        if (asked.fetch_add(1) == 3)
            flag->store(true);
        return false;
    };
    r = run_vault_sync_worker(gated, {});
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, QStringLiteral("Vault Sync canceled"));
    EXPECT_GE(asked.load(), 4);
    EXPECT_EQ(snapshot_requests(), 0);
}

TEST_F(VaultSyncFrameTest, AStoreThatCannotOpenFailsBeforeAnyRequest)
{
    VaultSyncWorkerContext c = context();
    // A folder where the database file should be.
    c.state_database_path = dir.path();
    const VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.message.trimmed().isEmpty());
    expect_root_fields(r.root, c.root);
    EXPECT_EQ(snapshot_requests(), 0);
}

// A new local file in a root never synchronised: the pass runs whole and hands the engine its
// upload, reporting each phase once; without a callback it returns the same.
TEST_F(VaultSyncFrameTest, APassRunsWholeAndHandsTheEngineItsUploads)
{
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    VaultSyncWorkerContext c = context();
    QList<VaultSyncProgressUpdate> seen;
    const VaultSyncWorkerResult r
        = run_vault_sync_worker(c, [&seen](const VaultSyncProgressUpdate &u) { seen.append(u); });
    EXPECT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_FALSE(r.cancelled);
    EXPECT_FALSE(r.paused);
    EXPECT_TRUE(r.message.isEmpty());
    EXPECT_EQ(r.watch_directories, QStringList({local_root}));
    EXPECT_EQ(r.local_files, 1);
    ASSERT_EQ(r.upload_specs.size(), 1);
    EXPECT_EQ(r.upload_specs.front().relative_path, QStringLiteral("a.txt"));
    EXPECT_EQ(r.upload_specs.front().local_path, local_root + QStringLiteral("/a.txt"));
    EXPECT_EQ(r.upload_specs.front().parent_object_id, vault.root_object_id);
    EXPECT_EQ(r.upload_specs.front().authorization_generation, vault.authorization_generation);
    expect_root_fields(r.root, c.root);
    EXPECT_EQ(snapshot_requests(), 1);
    QStringList details;
    for (const VaultSyncProgressUpdate &u : seen) {
        if (details.isEmpty() || details.last() != u.detail)
            details.append(u.detail);
    }
    EXPECT_EQ(details,
        QStringList({"Reading Vault updates", "Loading previous sync state", "Decrypting Vault item names",
            "Walking local files", "Local scan complete", "Reconciling Vault and local changes"}));
    ASSERT_FALSE(seen.isEmpty());
    EXPECT_EQ(seen.last().completed, seen.last().total);
    // No callback: the same pass, nothing reported.
    const VaultSyncWorkerResult quiet = run_vault_sync_worker(c, {});
    EXPECT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.upload_specs.size(), r.upload_specs.size());
}

// The engine's form hands the result over while the pass still holds its tables (the snapshot's
// texts among them) and returns once they are freed.
TEST_F(VaultSyncFrameTest, TheResultIsHandedOverBeforeThePassIsFreed)
{
    VaultSyncWorkerContext c = context();
    QString kept;
    c.sync_snapshot_override = [this, &kept](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) {
        vault::VaultSyncSnapshotResult s = real_snapshot();
        kept = s.authorization_generation;
        return s;
    };
    int delivered = 0;
    bool ok = false;
    bool held_while_delivered = false;
    run_vault_sync_worker(c, {}, [&](VaultSyncWorkerResult r) {
        ++delivered;
        ok = r.ok;
        held_while_delivered = !kept.isDetached();
    });
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_TRUE(held_while_delivered);
    EXPECT_TRUE(kept.isDetached());
}

// Only the content comparison reads the uploads' receipts, and the pass that confirms a large
// first sync's uploads holds tens of thousands: the engine's form hands them to the pass, which
// lets go of them as the comparison ends, not with its other tables after the result.
TEST_F(VaultSyncFrameTest, TheUploadReceiptsGoOnceTheContentIsCompared)
{
    const QString source = dir.filePath(QStringLiteral("uploaded-source.txt"));
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("sent");
    file.close();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(source).constData(), &status), 0);
    VaultSyncUploadReceipts receipts;
    ASSERT_TRUE(receipts.insert(QStringLiteral("uploaded.txt"),
        { QStringLiteral("id-uploaded"), QString(64, QLatin1Char('a')),
            desktop_upload_source_identity_of_status(status) }));

    VaultSyncWorkerContext c = context();
    c.upload_receipts = std::make_shared<const VaultSyncUploadReceipts>(std::move(receipts));
    const std::weak_ptr<const VaultSyncUploadReceipts> held = c.upload_receipts;
    bool ok = false;
    bool held_when_delivered = true;
    run_vault_sync_worker(std::move(c), {}, [&](VaultSyncWorkerResult r) {
        ok = r.ok;
        held_when_delivered = !held.expired();
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(held_when_delivered);
}

TEST_F(VaultSyncFrameTest, EveryExitCarriesTheWorkingRoot)
{
    // A scan failure pauses the working root; every other field stays the context's.
    VaultSyncWorkerContext c = context();
    c.root.local_path = dir.filePath(QStringLiteral("missing"));
    VaultSyncWorkerResult r = run_vault_sync_worker(c, {});
    EXPECT_TRUE(r.paused);
    EXPECT_TRUE(r.root.paused);
    EXPECT_EQ(r.message, QStringLiteral("Could not bind the local sync folder before scanning it."));
    expect_root_fields(r.root, c.root);

    // A read-only snapshot makes the working root read-only, and the failure later carries it.
    c = context();
    c.root.local_path = dir.filePath(QStringLiteral("missing"));
    c.sync_snapshot_override = [this](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) {
        vault::VaultSyncSnapshotResult s = real_snapshot();
        s.read_only = true;
        return s;
    };
    r = run_vault_sync_worker(c, {});
    EXPECT_TRUE(r.root.read_only);
    EXPECT_TRUE(r.root.paused);
}

// A tracked tombstone of the fixture's root, as another connection would commit it.
DesktopVaultSyncItem tombstone_row(const QString &path)
{
    DesktopVaultSyncItem row;
    row.sync_root_id = QStringLiteral("root-1");
    row.relative_path = path;
    row.local_relative_path = path;
    row.object_id = QStringLiteral("obj-") + path;
    row.parent_object_id = QStringLiteral("parent-1");
    row.object_kind = QStringLiteral("file");
    row.deleted = true;
    row.updated_at = 1;
    return row;
}

// What a writer beside the pass does to the rows through its own connection.
void change_rows(const QString &database, const std::function<bool(SqliteDesktopStateStore &)> &change)
{
    SqliteDesktopStateStore other(database);
    ASSERT_TRUE(other.open());
    ASSERT_TRUE(change(other));
}

// The rows read beside the snapshot stand for the tracked-state phase's own read only while
// nothing was committed since that read began: a commit after it is still seen.
TEST_F(VaultSyncFrameTest, RowsReadAheadAreTheRowsOfTheTrackedStatesTurn)
{
    const QString kept = QStringLiteral("kept.txt");
    const QString added = QStringLiteral("added.txt");
    const struct
    {
        const char *name;
        std::function<bool(SqliteDesktopStateStore &)> after_read;
        QStringList expected;
    } cases[] = {
        {"nothing committed", {}, {kept}},
        {"a row added", [&](SqliteDesktopStateStore &s) { return s.save_vault_sync_item(tombstone_row(added)); },
            {added, kept}},
        {"a row removed",
            [&](SqliteDesktopStateStore &s) { return s.remove_vault_sync_item(QStringLiteral("root-1"), kept); }, {}},
        {"another table written",
            [](SqliteDesktopStateStore &s) { return s.set_setting(QStringLiteral("k"), QStringLiteral("v")); }, {kept}},
    };
    for (const auto &c : cases) {
        VaultSyncWorkerContext ctx = context();
        ctx.state_database_path = dir.filePath(QStringLiteral("%1.db").arg(QString::fromLatin1(c.name)));
        auto pass = pass_for(ctx);
        ASSERT_TRUE(pass->store->save_vault_sync_root(ctx.root)) << c.name;
        ASSERT_TRUE(pass->store->save_vault_sync_item(tombstone_row(kept))) << c.name;
        bool ran = false;
        if (c.after_read)
            pass->tracked_rows_ahead.after_read = [&] {
                change_rows(ctx.state_database_path, c.after_read);
                ran = true;
            };
        ASSERT_TRUE(pass->tracked_rows_ahead.start(*pass->store, ctx.root.sync_root_id)) << c.name;
        EXPECT_FALSE(vault_sync_load_tracked_state(*pass)) << c.name;
        EXPECT_EQ(ran, static_cast<bool>(c.after_read)) << c.name;
        QStringList paths;
        for (const VaultSyncTrackedRow &row : std::as_const(pass->tracked_items))
            paths.append(row.relative_path);
        EXPECT_EQ(paths, c.expected) << c.name;
        // The store is the pass's thread's again.
        EXPECT_EQ(pass->store->owner_thread(), QThread::currentThread()) << c.name;
        EXPECT_TRUE(pass->store->save_vault_sync_item(tombstone_row(QStringLiteral("after.txt")))) << c.name;
    }
}

// The pass ends where the phases one after the other would: the snapshot's exit before the
// tracked rows', those before the scan's; a cancel or a pause while the snapshot is read, and
// a row committed meanwhile, as if the rows were read in their turn. The same progress, too.
TEST_F(VaultSyncFrameTest, ReadingTheRowsBesideTheSnapshotEndsThePassAsInTurn)
{
    const QStringList whole{"Reading Vault updates", "Loading previous sync state", "Decrypting Vault item names",
        "Walking local files", "Local scan complete", "Reconciling Vault and local changes"};
    const QString unbound = QStringLiteral("Could not bind the local sync folder before scanning it.");
    enum Outcome { Done, Failed, Cancelled, Paused };
    const struct
    {
        const char *name;
        bool snapshot_fails;
        bool rows_unreadable;
        bool row_committed;
        bool cancel;
        bool gate_shut_after_snapshot;
        bool folder_missing;
        Outcome outcome;
        QString message;
        QStringList details;
        std::int32_t tracked_file_items;
    } cases[] = {
        {"snapshot fails, rows unreadable, folder missing", true, true, false, false, false, true, Failed,
            "Vault is away.", {"Reading Vault updates"}, 0},
        {"rows unreadable, folder missing", false, true, false, false, false, true, Failed,
            "no such table: vault_sync_items", {"Reading Vault updates", "Loading previous sync state"}, 0},
        {"cancelled while the snapshot is read, rows unreadable", false, true, false, true, false, false, Cancelled,
            "Vault Sync canceled", {"Reading Vault updates"}, 0},
        {"folder missing", false, false, true, false, false, true, Paused, unbound,
            {"Reading Vault updates", "Loading previous sync state", "Decrypting Vault item names"}, 0},
        {"a row committed while the snapshot is read", false, false, true, false, false, false, Done, {}, whole, 1},
        {"a row committed while the gate is shut after the snapshot", false, false, false, false, true, false, Done,
            {}, whole, 1},
    };
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    for (const auto &c : cases) {
        VaultSyncWorkerContext ctx = context();
        ctx.state_database_path = dir.filePath(QStringLiteral("%1.db").arg(QString::fromLatin1(c.name)));
        if (c.folder_missing)
            ctx.root.local_path = dir.filePath(QStringLiteral("missing"));
        const QString database = ctx.state_database_path;
        change_rows(database, [&](SqliteDesktopStateStore &o) { return o.save_vault_sync_root(ctx.root); });
        auto snapshot_read = std::make_shared<std::atomic_bool>(false);
        ctx.sync_snapshot_override = [&, snapshot_read, flag = ctx.cancel_flag](
                                         const QString &, const QString &, std::shared_ptr<std::atomic_bool>) {
            vault::VaultSyncSnapshotResult s = real_snapshot();
            if (c.rows_unreadable)
                change_rows(database, [](SqliteDesktopStateStore &o) {
                    return o.exec_sql(QStringLiteral("drop table vault_sync_items"));
                });
            if (c.row_committed)
                change_rows(database, [](SqliteDesktopStateStore &o) {
                    return o.save_vault_sync_item(tombstone_row(QStringLiteral("gone.txt")));
                });
            if (c.cancel)
                flag->store(true);
            if (c.snapshot_fails) {
                s.ok = false;
                s.error = QStringLiteral("Vault is away.");
            }
            snapshot_read->store(true);
            return s;
        };
        if (c.gate_shut_after_snapshot) {
            ctx.background_work_allowed = [&, snapshot_read, asked = std::make_shared<int>(0)] {
                if (!snapshot_read->load() || *asked == 3)
                    return true;
                if ((*asked)++ == 0)
                    change_rows(database, [](SqliteDesktopStateStore &o) {
                        return o.save_vault_sync_item(tombstone_row(QStringLiteral("gone.txt")));
                    });
                return false;
            };
        }
        QStringList details;
        const VaultSyncWorkerResult r = run_vault_sync_worker(ctx, [&details](const VaultSyncProgressUpdate &u) {
            if (details.isEmpty() || details.last() != u.detail)
                details.append(u.detail);
        });
        EXPECT_EQ(r.ok, c.outcome == Done) << c.name << " " << r.message.toStdString();
        EXPECT_EQ(r.cancelled, c.outcome == Cancelled) << c.name;
        EXPECT_EQ(r.paused, c.outcome == Paused) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(details, c.details) << c.name;
        EXPECT_EQ(r.tracked_file_items, c.tracked_file_items) << c.name;
    }
}

// The scan runs beside the remote tree, yet the pass ends and reports as if it ran in its turn:
// a cancel while the tree is built ends the pass as cancelled even where the scan already found
// the folder missing (in its turn it would never have looked), and nothing the scan reports
// reaches the callback before the tree's names, nor from another thread.
TEST_F(VaultSyncFrameTest, TheScanBesideTheTreeEndsAndReportsAsInItsTurn)
{
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    const struct
    {
        const char *name;
        bool folder_missing;
        bool cancel_in_tree;
        QStringList details;
    } cases[] = {
        { "whole", false, false,
            { "Reading Vault updates", "Loading previous sync state", "Decrypting Vault item names",
                "Walking local files", "Local scan complete",
                "Reconciling Vault and local changes" } },
        { "folder missing", true, false,
            { "Reading Vault updates", "Loading previous sync state",
                "Decrypting Vault item names" } },
        { "cancelled in the tree, folder missing", true, true,
            { "Reading Vault updates", "Loading previous sync state",
                "Decrypting Vault item names" } },
        { "cancelled in the tree", false, true,
            { "Reading Vault updates", "Loading previous sync state",
                "Decrypting Vault item names" } },
    };
    for (const auto &c : cases) {
        VaultSyncWorkerContext ctx = context();
        if (c.folder_missing)
            ctx.root.local_path = dir.filePath(QStringLiteral("missing"));
        QStringList details;
        bool other_thread = false;
        const std::thread::id pass_thread = std::this_thread::get_id();
        const VaultSyncWorkerResult r
            = run_vault_sync_worker(ctx, [&](const VaultSyncProgressUpdate &u) {
                  other_thread = other_thread || std::this_thread::get_id() != pass_thread;
                  if (c.cancel_in_tree && u.detail == QLatin1String("Decrypting Vault item names"))
                      ctx.cancel_flag->store(true);
                  if (details.isEmpty() || details.last() != u.detail)
                      details.append(u.detail);
              });
        EXPECT_FALSE(other_thread) << c.name;
        EXPECT_EQ(details, c.details) << c.name;
        EXPECT_EQ(r.cancelled, c.cancel_in_tree) << c.name;
        EXPECT_EQ(r.paused, c.folder_missing && !c.cancel_in_tree) << c.name;
        EXPECT_EQ(r.root.paused, c.folder_missing && !c.cancel_in_tree) << c.name;
        EXPECT_EQ(r.ok, !c.folder_missing && !c.cancel_in_tree)
            << c.name << " " << r.message.toStdString();
        EXPECT_EQ(r.local_files, r.ok ? 1 : 0) << c.name;
    }
}

// What the scan run ahead finds stays its own until its turn: a folder it found missing pauses
// neither the root nor the result of a tree that ends first.
TEST_F(VaultSyncFrameTest, AScanRunAheadLeavesTheRootAndResultToItsTurn)
{
    VaultSyncWorkerContext missing = context();
    missing.root.local_path = dir.filePath(QStringLiteral("missing"));
    auto pass = pass_for(missing);
    ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    std::promise<void> scanned;
    pass->local_scan_ahead.after_scan = [&scanned] { scanned.set_value(); };
    ASSERT_TRUE(pass->local_scan_ahead.start(*pass));
    scanned.get_future().wait();
    pass->context.cancel_flag->store(true);
    const VaultSyncPhaseExit exit = vault_sync_build_remote_tree(*pass);
    pass->local_scan_ahead.stop();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->cancelled);
    EXPECT_FALSE(exit->paused);
    EXPECT_FALSE(exit->root.paused);
    EXPECT_FALSE(pass->root.paused);
    EXPECT_FALSE(pass->result.paused);
    EXPECT_TRUE(exit->message == QStringLiteral("Vault Sync canceled"));
}

// The scan starts beside the snapshot with the rows read there. It stands only while those are
// the very rows the pass takes: when a commit made the pass read them again, the scan runs anew
// with the pass's rows, from empty tables. A scanned file its row knows shares the row's texts,
// which shows which rows the scan read.
TEST_F(VaultSyncFrameTest, TheScanBesideTheSnapshotStandsOnlyForTheRowsThePassTakes)
{
    const QString file = local_root + QStringLiteral("/a.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("four");
    }
    DesktopVaultSyncItem row = tombstone_row(QStringLiteral("a.txt"));
    row.deleted = false;
    row.local_fingerprint
        = local_fingerprint(4, QFileInfo(file).lastModified().toMSecsSinceEpoch());
    row.local_native_identity
        = vault_sync_native_path_identity_string(*vault_sync_native_path_identity(file));
    for (const bool committed_meanwhile : {false, true}) {
        SCOPED_TRACE(committed_meanwhile);
        VaultSyncWorkerContext ctx = context();
        ctx.state_database_path
            = dir.filePath(QStringLiteral("rows-%1.db").arg(committed_meanwhile ? 1 : 0));
        auto pass = pass_for(ctx);
        ASSERT_TRUE(pass->store->save_vault_sync_root(ctx.root));
        if (committed_meanwhile)
            pass->tracked_rows_ahead.after_read = [&] {
                change_rows(ctx.state_database_path,
                    [&](SqliteDesktopStateStore &o) { return o.save_vault_sync_item(row); });
            };
        else
            ASSERT_TRUE(pass->store->save_vault_sync_item(row));
        ASSERT_TRUE(pass->tracked_rows_ahead.start(
            *pass->store, ctx.root.sync_root_id, &pass->local_scan_ahead));
        ASSERT_TRUE(pass->local_scan_ahead.start_awaiting_rows(*pass));
        ASSERT_FALSE(vault_sync_load_remote_snapshot(*pass));
        ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
        ASSERT_EQ(pass->tracked_items.size(), 1);
        EXPECT_EQ(pass->local_scan_ahead.scans_rows(pass->tracked_items), !committed_meanwhile);
        // Rows read again: the scan of the rows read first is gone with all it found, before
        // the read.
        EXPECT_EQ(pass->local_scan_ahead.started(), !committed_meanwhile);
        if (committed_meanwhile) {
            EXPECT_TRUE(pass->local_files.isEmpty());
        }
        // An equal list is not the list the scan read.
        const VaultSyncTrackedTable equal{pass->tracked_items.front().item()};
        EXPECT_FALSE(pass->local_scan_ahead.scans_rows(equal));
        vault_sync_scan_with_taken_rows(*pass);
        EXPECT_TRUE(pass->local_scan_ahead.scans_rows(pass->tracked_items));
        ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
        ASSERT_EQ(pass->local_files.size(), 1);
        EXPECT_EQ(pass->watch_directories, QStringList{local_root});
        const LocalNode &node = pass->local_files.front();
        const VaultSyncTrackedRow &taken = pass->tracked_items.front();
        EXPECT_EQ(node.fingerprint(), taken.local_fingerprint());
        EXPECT_FALSE(node.holds_fingerprint_text());
        EXPECT_EQ(node.native_identity(), taken.local_native_identity());
        EXPECT_TRUE(node.native_identity_equals(taken));
        EXPECT_FALSE(node.holds_native_identity_text());
    }
}

// Without rows read beside the snapshot, the scan waiting for them never looks, and a scan may
// start again once it is stopped.
TEST_F(VaultSyncFrameTest, AScanAwaitingRowsThatNeverCameEndsWithoutLooking)
{
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    auto pass = pass_for(context());
    std::promise<void> ended;
    pass->local_scan_ahead.after_scan = [&ended] { ended.set_value(); };
    ASSERT_TRUE(pass->local_scan_ahead.start_awaiting_rows(*pass));
    pass->local_scan_ahead.offer_rows(nullptr);
    ended.get_future().wait();
    EXPECT_FALSE(pass->local_scan_ahead.scans_rows(pass->tracked_items));
    EXPECT_TRUE(pass->local_files.isEmpty());
    EXPECT_TRUE(pass->watch_directories.isEmpty());
    pass->local_scan_ahead.after_scan = {};
    pass->local_scan_ahead.stop();
    ASSERT_TRUE(pass->local_scan_ahead.start(*pass));
    ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
    EXPECT_EQ(pass->local_files.size(), 1);
}

// A pass that ends before the rows are read stops the scan waiting for them; the rows that come
// afterwards start nothing and leave the scan as it was stopped.
TEST_F(VaultSyncFrameTest, RowsOfferedAfterTheScanStoppedStartNothing)
{
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    VaultSyncWorkerContext ctx = context();
    auto pass = pass_for(ctx);
    ASSERT_TRUE(pass->store->save_vault_sync_root(ctx.root));
    ASSERT_TRUE(pass->store->save_vault_sync_item(tombstone_row(QStringLiteral("kept.txt"))));
    std::promise<void> stopped;
    std::shared_future<void> scan_stopped = stopped.get_future().share();
    pass->tracked_rows_ahead.after_read = [scan_stopped] { scan_stopped.wait(); };
    ASSERT_TRUE(pass->tracked_rows_ahead.start(*pass->store, ctx.root.sync_root_id, &pass->local_scan_ahead));
    ASSERT_TRUE(pass->local_scan_ahead.start_awaiting_rows(*pass));
    pass->local_scan_ahead.stop();
    stopped.set_value();
    pass->tracked_rows_ahead.wait();
    EXPECT_FALSE(pass->local_scan_ahead.started());
    EXPECT_TRUE(pass->local_files.isEmpty());
    EXPECT_TRUE(pass->watch_directories.isEmpty());
    // The rows are still the tracked-state phase's to take, and a scan may start with them.
    ASSERT_FALSE(vault_sync_load_tracked_state(*pass));
    ASSERT_EQ(pass->tracked_items.size(), 1);
    EXPECT_FALSE(pass->local_scan_ahead.scans_rows(pass->tracked_items));
    vault_sync_scan_with_taken_rows(*pass);
    ASSERT_FALSE(vault_sync_scan_local_folder(*pass));
    EXPECT_EQ(pass->local_files.size(), 1);
}

// A scan run ahead that waits at a shut gate ends when the pass stops it, without a cancel, and
// one let run hands over its tables and holds its progress back for its turn.
TEST_F(VaultSyncFrameTest, AScanRunAheadStopsAtAShutGateOrHoldsItsProgressForItsTurn)
{
    ASSERT_TRUE(QFile(local_root + QStringLiteral("/a.txt")).open(QIODevice::WriteOnly));
    VaultSyncWorkerContext shut = context();
    std::atomic_int asked { 0 };
    shut.background_work_allowed = [&asked] {
        asked.fetch_add(1);
        return false;
    };
    auto pass = pass_for(shut);
    ASSERT_TRUE(pass->local_scan_ahead.start(*pass));
    EXPECT_FALSE(pass->local_scan_ahead.start(*pass));
    while (asked.load() == 0)
        std::this_thread::yield();
    pass->local_scan_ahead.stop();
    EXPECT_FALSE(pass->local_scan_ahead.started());
    EXPECT_FALSE(pass->cancel_requested());
    EXPECT_TRUE(pass->local_files.isEmpty());

    pass = pass_for(context());
    ASSERT_TRUE(pass->local_scan_ahead.start(*pass));
    ASSERT_TRUE(pass->local_scan_ahead.started());
    std::vector<VaultSyncProgressUpdate> held;
    const VaultSyncLocalScanEnd end = pass->local_scan_ahead.take(&held, nullptr);
    EXPECT_EQ(end.kind, VaultSyncLocalScanEnd::Kind::Done);
    EXPECT_FALSE(pass->local_scan_ahead.started());
    ASSERT_EQ(held.size(), 2U);
    EXPECT_EQ(held[0].detail, QStringLiteral("Walking local files"));
    EXPECT_EQ(held[1].detail, QStringLiteral("Local scan complete"));
    EXPECT_EQ(held[1].completed, 1);
    EXPECT_FALSE(pass->last_progress.has_value());
    ASSERT_EQ(pass->local_files.size(), 1);
    EXPECT_EQ(pass->local_files.front().name(), QStringLiteral("a.txt"));
}

using VaultSyncSnapshotTest = VaultSyncPassTest;

// What the service sends is read by the pass's own client; whichever of the client and the pass
// refuses it, the pass fails, records the request and leaves the database untouched.
TEST_F(VaultSyncSnapshotTest, TheServicesBadSnapshotsAreRefused)
{
    const vault::VaultSyncSnapshotResult plain = real_snapshot();
    const QString other = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const struct
    {
        const char *name;
        QJsonObject rewrite;
    } cases[] = {
        {"another vault", {{"set", QJsonObject{{"vault_id", other}}}}},
        {"another scope", {{"set", QJsonObject{{"scope_object_id", other}}}}},
        {"another root", {{"set", QJsonObject{{"root_object_id", other}}}}},
        {"protocol 1", {{"set", QJsonObject{{"snapshot_protocol_version", 1}}}}},
        {"incomplete", {{"set", QJsonObject{{"snapshot_complete", false}}}}},
        {"without id", {{"set", QJsonObject{{"snapshot_id", ""}}}}},
        {"generation 0", {{"set", QJsonObject{{"authorization_generation", "0"}}}}},
        {"generation 007", {{"set", QJsonObject{{"authorization_generation", "007"}}}}},
        {"generation -1", {{"set", QJsonObject{{"authorization_generation", "-1"}}}}},
        {"generation with a space", {{"set", QJsonObject{{"authorization_generation", " 1"}}}}},
        {"generation 2^63", {{"set", QJsonObject{{"authorization_generation", "9223372036854775808"}}}}},
        {"a tombstone after the snapshot",
            {{"add_tombstones", QJsonArray{QJsonObject{{"object_id", other}, {"parent_object_id", vault.root_object_id},
                                    {"object_kind", "file"}, {"deleted_at_epoch", static_cast<qint64>(plain.snapshot_at + 100)}}}}}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(host.service().vault_sync_next_snapshot(vault.vault_id, c.rewrite)) << c.name;
        auto pass = pass_for(context());
        const VaultSyncPhaseExit exit = vault_sync_load_remote_snapshot(*pass);
        ASSERT_TRUE(exit) << c.name;
        EXPECT_FALSE(exit->ok) << c.name;
        EXPECT_FALSE(exit->cancelled) << c.name;
        EXPECT_FALSE(exit->message.trimmed().isEmpty()) << c.name;
        // A refusal by the client records its request; a refusal of the pass's own reads none.
        if (exit->message != kMismatched) {
            EXPECT_NE(exit->http_status, 0) << c.name << " " << exit->message.toStdString();
        }
        EXPECT_TRUE(pass->snapshot.items.empty()) << c.name;
    }
    // The vault's own snapshot passes every check.
    auto pass = pass_for(context());
    EXPECT_FALSE(vault_sync_load_remote_snapshot(*pass));

    // A failed request: its status is the result's.
    devservice::DevFault refused;
    refused.status = 503;
    refused.body = R"({"error":"vault_unavailable"})";
    host.service().queue_fault(
        QStringLiteral("/api/v1/vaults/%1/sync-snapshot").arg(vault.vault_id), refused);
    pass = pass_for(context());
    const VaultSyncPhaseExit failed = vault_sync_load_remote_snapshot(*pass);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->ok);
    EXPECT_EQ(failed->http_status, 503);
    EXPECT_FALSE(failed->message.trimmed().isEmpty());
}

TEST_F(VaultSyncSnapshotTest, OverriddenSnapshotsThatNameAnotherRootOrRepeatAnIdAreRefused)
{
    const vault::VaultSyncSnapshotResult plain = real_snapshot();
    const vault::VaultSyncItem file = sealed_item(vault.root_object_id, "file", "a.txt");
    const auto with = [&](const std::function<void(vault::VaultSyncSnapshotResult &)> &change) {
        vault::VaultSyncSnapshotResult s = plain;
        s.items.push_back(file);
        change(s);
        return s;
    };
    const struct
    {
        const char *name;
        vault::VaultSyncSnapshotResult snapshot;
        bool accepted;
    } cases[] = {
        {"the vault's own", with([](auto &) {}), true},
        {"one id twice", with([&](auto &s) { s.items.push_back(file); }), false},
        {"one id twice once trimmed", with([&](auto &s) {
             vault::VaultSyncItem again = file;
             again.object_id = QLatin1Char(' ') + file.object_id;
             s.items.push_back(again);
         }), false},
        {"an item with the root's id", with([&](auto &s) {
             vault::VaultSyncItem again = file;
             again.object_id = plain.root.object_id;
             s.items.push_back(again);
         }), false},
        {"another vault", with([](auto &s) { s.vault_id = QStringLiteral("other"); }), false},
        {"a root item that is a file", with([](auto &s) { s.root.object_kind = QStringLiteral("file"); }), false},
        {"a root item not current", with([](auto &s) { s.root.is_current_version = false; }), false},
        {"no snapshot time", with([](auto &s) { s.snapshot_at = 0; }), false},
        {"tombstone protocol 2", with([](auto &s) { s.tombstone_protocol_version = 2; }), false},
        {"mutation protocol 1", with([](auto &s) { s.sync_mutation_protocol_version = 1; }), false},
        {"generation 0", with([](auto &s) { s.authorization_generation = QStringLiteral("0"); }), false},
        {"generation 007", with([](auto &s) { s.authorization_generation = QStringLiteral("007"); }), false},
        {"generation -1", with([](auto &s) { s.authorization_generation = QStringLiteral("-1"); }), false},
        {"generation with a space", with([](auto &s) { s.authorization_generation = QStringLiteral(" 1"); }), false},
        {"generation 2^63",
            with([](auto &s) { s.authorization_generation = QStringLiteral("9223372036854775808"); }), false},
        {"generation 2^63 - 1",
            with([](auto &s) { s.authorization_generation = QStringLiteral("9223372036854775807"); }), true},
    };
    for (const auto &c : cases) {
        VaultSyncWorkerContext ctx = context();
        ctx.sync_snapshot_override
            = [&c](const QString &, const QString &, std::shared_ptr<std::atomic_bool>) { return c.snapshot; };
        auto pass = pass_for(ctx);
        const VaultSyncPhaseExit exit = vault_sync_load_remote_snapshot(*pass);
        EXPECT_EQ(!exit.has_value(), c.accepted) << c.name;
        if (exit) {
            EXPECT_EQ(exit->message, kMismatched) << c.name;
        }
    }
    EXPECT_EQ(snapshot_requests(), 1);
}

TEST_F(VaultSyncSnapshotTest, AnEmptyScopeSyncsTheWorkspaceRoot)
{
    VaultSyncWorkerContext c = context();
    c.root.scope_object_id.clear();
    auto pass = pass_for(c);
    EXPECT_FALSE(vault_sync_load_remote_snapshot(*pass));
    c.workspace.root_object_id = QStringLiteral("somewhere-else");
    pass = pass_for(c);
    const VaultSyncPhaseExit exit = vault_sync_load_remote_snapshot(*pass);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->message, kMismatched);
}

} // namespace
} // namespace vorlen::desktop::vault_sync::testing
