// The "Delete now" run and its rollback on real folders with a real state database: every
// situation checks the files on disk, the tracking rows and each outcome's message, and that
// every file that existed before still exists afterwards, somewhere.

#include "desktop_client/vault_sync/vault_sync_immediate_delete.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_client/vault_sync/vault_sync_path_rules.h"

#include "support/qt_gtest_printers.h"
#include "support/tree_digests.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>

namespace vault_sync_immediate_delete_run_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault::VaultSyncItem;
using vorlen::desktop::vault::VaultSyncSnapshotResult;
using vorlen::desktop::vault::VaultSyncTombstone;

// The batch id that context_for puts on the context, fixed so that trashed() can name the expected
// place of an item before the run starts. With it c.txt is expected at
// .vorlenfile-sync/trash/20260102-030405/c.txt under the root.
const QString kBatch = QStringLiteral("20260102-030405");

QString q(const char *text)
{
    return QString::fromUtf8(text);
}

// Where the folders live: the temporary folder's file system, and tmpfs when it is another.
QString base_folder(const std::string &where)
{
    if (where == "temp")
        return QDir::tempPath();
    // Any parameter other than "temp" ends up here, so a new parameter value needs its own branch
    // above.
    return QStringLiteral("/dev/shm");
}

// Every file that was there before is still there, as often, wherever it went.
bool nothing_lost(const std::multiset<QByteArray> &before, const std::multiset<QByteArray> &after)
{
    // std::includes needs both ranges sorted, which a multiset guarantees. It respects counts: two
    // equal digests before and one after is a loss. Digests that appear only afterwards are
    // accepted, so a test that must rule out additions has to compare the sizes as well.
    return std::includes(after.begin(), after.end(), before.begin(), before.end());
}

// One entry of the starting tree and the tracking row made from it. The path is relative to the
// root, parent is the id of the containing folder or ROOT, and kind is "file" or "folder", which
// decides whether SetUp makes a directory or writes a file.
struct TreeEntry
{
    const char *path;
    const char *id;
    const char *parent;
    const char *kind;
};

// root/docs/{a,b}.txt, c, d, e, g, keep; the vault deleted docs, c, d, e and g.
const TreeEntry kTree[] = {
    { "c.txt", "C", "ROOT", "file" },
    { "d.txt", "D", "ROOT", "file" },
    { "docs", "F", "ROOT", "folder" },
    { "docs/a.txt", "A", "F", "file" },
    { "docs/b.txt", "B", "F", "file" },
    { "e.txt", "E", "ROOT", "file" },
    { "g.txt", "G", "ROOT", "file" },
    { "keep.txt", "K", "ROOT", "file" },
};

// A state database made and migrated once; each case starts from a copy, which opens without
// running the schema steps again.
QString migrated_database()
{
    // Static, so the template outlives the single test that first asks for it and is removed when
    // the process ends.
    static QTemporaryDir folder;
    static const QString path = [] {
        const QString file = folder.path() + QStringLiteral("/template.sqlite");
        // The store is local to the lambda and is destroyed before the path is returned, so this
        // object no longer holds the template when SetUp copies it.
        SqliteDesktopStateStore store(file);
        QString error;
        // EXPECT rather than ASSERT, because an ASSERT returns without a value and this lambda has
        // to return the path.
        EXPECT_TRUE(store.open(&error)) << error.toStdString();
        return file;
    }();
    return path;
}

// Gives a test its own root folder with the kTree files, a database with matching rows, and two
// prepared vault snapshots. A test changes the disk, the rows or the snapshots, takes a context
// from context_for, records the files with remember_files and starts the run. The run asks for a
// snapshot before it moves anything and again before it commits, and on_snapshot_ lets a test act
// at those points. TearDown then compares the files with the recorded ones. The parameter chooses
// the file system.
class ImmediateTrashRunTest : public ::testing::TestWithParam<std::string>
{
protected:
    // The table tests also call this by hand, after TearDown, to start each of their cases from a
    // fresh tree. It does not clear on_snapshot_ or before_rename_hook, so a loop that sets one of
    // them has to reset it before the next case.
    void SetUp() override
    {
        const QString base = base_folder(GetParam());
        if (!QFileInfo(base).isDir())
            GTEST_SKIP() << "no " << base.toStdString();
        // When both folders are on one device, the second parameter would only repeat the "temp"
        // run. The skip returns before scratch_ is set, which TearDown has to allow for.
        if (GetParam() != "temp"
            && vault_sync_storage_device_id(base) == vault_sync_storage_device_id(QDir::tempPath()))
            GTEST_SKIP() << "the temporary folder is on " << base.toStdString() << " already";
        scratch_ = std::make_unique<QTemporaryDir>(base + QStringLiteral("/vf-immediate-XXXXXX"));
        ASSERT_TRUE(scratch_->isValid());
        // Links in the temporary path are resolved first, so root_path_ and the paths built from
        // it are canonical and can be compared as plain strings with the paths the run reports.
        const QString canonical = QDir(scratch_->path()).canonicalPath();
        // The extra level above the root gives tests a place to put things aside, such as
        // parent_/moved-away or a renamed root, where the digests taken of parent_ still count
        // them.
        parent_ = canonical + QStringLiteral("/parent");
        root_path_ = parent_ + QStringLiteral("/root");
        ASSERT_TRUE(QDir().mkpath(root_path_));
        // The database lies beside parent_ and not in it, because its bytes change during a run
        // and would otherwise look like a lost file.
        database_path_ = canonical + QStringLiteral("/state.sqlite");
        ASSERT_TRUE(QFile::copy(migrated_database(), database_path_));
        store_ = std::make_unique<SqliteDesktopStateStore>(database_path_);
        QString error;
        ASSERT_TRUE(store_->open(&error)) << error.toStdString();

        root_.sync_root_id = q("root-1");
        root_.workspace_id = q("ws-1");
        root_.vault_id = q("V");
        root_.local_path = root_path_;
        ASSERT_TRUE(store_->save_vault_sync_root(root_, &error)) << error.toStdString();

        std::vector<DesktopVaultSyncItem> rows;
        for (const TreeEntry &entry : kTree) {
            const QString path = q(entry.path);
            if (q(entry.kind) == q("folder"))
                ASSERT_TRUE(QDir().mkpath(local(path)));
            else
                write(path, "content of " + QByteArray(entry.path));
            DesktopVaultSyncItem row;
            row.sync_root_id = root_.sync_root_id;
            row.relative_path = path;
            row.object_id = q(entry.id);
            row.parent_object_id = q(entry.parent);
            row.object_kind = q(entry.kind);
            // The same number for each row, folders included, and not the real size of the
            // content. The tests use it only to make a row differ from its captured copy, by
            // storing 99 or 12 in place of 11.
            row.local_size = 11;
            row.updated_at = 50;
            rows.push_back(row);
        }
        ASSERT_TRUE(store_->save_vault_sync_items(rows, &error)) << error.toStdString();

        // The files inside docs get no tombstone of their own; only their folder F has one. K is
        // not deleted and is listed as a live item instead.
        first_ = snapshot({ "F", "C", "D", "E", "G" });
        // By default the second answer equals the first, so the proof still holds after the move.
        // A test that wants the vault to change its mind in between edits second_ alone.
        second_ = first_;
        // The provider picks its answer by this count, so without the reset a second SetUp in the
        // same test would get second_ on its first call.
        snapshot_calls_ = 0;
    }

    QString local(const QString &relative) const
    {
        return root_path_ + QLatin1Char('/') + relative;
    }
    // The place an item is expected at after its move: the batch folder keeps the whole relative
    // path, so docs/a.txt lies in a docs folder inside the batch. The trash is under the root, so
    // moved files stay within the digests of parent_.
    QString trashed(const QString &relative) const
    {
        return root_path_ + QStringLiteral("/.vorlenfile-sync/trash/") + kBatch + QLatin1Char('/')
            + relative;
    }

    // Creates missing parent folders, so writing d.txt/inner.txt turns d.txt into a folder.
    // NewOnly makes the open fail on an existing file, so a test cannot overwrite content the
    // ledger is counting. A failed ASSERT leaves only this helper; the calling test continues.
    void write(const QString &relative, const QByteArray &content) const
    {
        const QString path = local(relative);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
        file.write(content);
    }

    // Builds a complete, usable answer for the vault with one tombstone per given id. Tests break
    // a single property of it, such as the vault id, the time or the protocol version, to see that
    // property refused.
    static VaultSyncSnapshotResult snapshot(const std::vector<const char *> &deleted)
    {
        VaultSyncSnapshotResult s;
        s.ok = true;
        s.vault_id = q("V");
        s.root_object_id = q("ROOT");
        s.scope_object_id = q("ROOT");
        // The reference point for the order of the two snapshots: a second one at 999 counts as
        // older and is refused, while an equal time is accepted, as the default pair shows.
        s.snapshot_at = 1000;
        s.tombstone_protocol_version = 1;
        s.root.object_id = q("ROOT");
        s.root.object_kind = q("folder");
        VaultSyncItem keep;
        keep.object_id = q("K");
        keep.parent_object_id = q("ROOT");
        keep.object_kind = q("file");
        s.items.push_back(keep);
        for (const char *id : deleted) {
            VaultSyncTombstone t;
            t.object_id = q(id);
            // F is the only folder among the ids in use. A test that deletes another folder has to
            // extend this choice.
            t.object_kind = q(id) == q("F") ? q("folder") : q("file");
            t.deleted_at_epoch = 100;
            s.tombstones.push_back(t);
        }
        return s;
    }

    // The job as the engine prepares it: targets resolved from the stored rows, which it
    // captures, and the folder's device and identity as they are now.
    VaultSyncImmediateTrashContext context_for(const QStringList &requested)
    {
        QString error;
        // One read serves both the targets and the captured rows, so they agree with each other.
        // Rows changed in the database after this call differ from the captured ones, which is how
        // several cases make the tracking look changed.
        const std::vector<DesktopVaultSyncItem> rows
            = store_->vault_sync_items(root_.sync_root_id, &error);
        EXPECT_TRUE(error.isEmpty()) << error.toStdString();
        VaultSyncImmediateTrashContext context;
        context.root = root_;
        context.state_database_path = database_path_;
        context.batch_id = kBatch;
        // Device and identity are taken at this moment. A test that replaces the folder therefore
        // has to do it after calling this method, or the context would be bound to the
        // replacement.
        context.storage_device_id = vault_sync_immediate_trash_storage_device_id(root_path_);
        context.root_identity = vault_sync_native_path_identity(root_path_);
        context.remote_root_object_id = q("ROOT");
        context.require_remote_authority = true;
        context.targets = resolve_vault_sync_immediate_trash_targets(rows, requested).targets;
        context.captured_tracking_items = rows;
        // The provider holds a pointer to the fixture, so the context must not be used after the
        // test ends. The expected empty scope stands for a job on the whole vault, as root_ has no
        // scope set.
        context.snapshot_provider = [this](const QString &vault_id, const QString &scope) {
            EXPECT_EQ(vault_id, q("V"));
            EXPECT_TRUE(scope.isEmpty());
            ++snapshot_calls_;
            // The hook runs before the answer is chosen, so it can still change first_ or second_
            // for this very call, or change files and rows while the run is waiting.
            if (on_snapshot_)
                on_snapshot_(snapshot_calls_);
            // Any call after the first gets second_, so a third request would not fail by itself;
            // only a check of snapshot_calls_ would notice it.
            return snapshot_calls_ == 1 ? first_ : second_;
        };
        return context;
    }

    // Keeps the order in which the store returns the rows. The expected lists are in path order
    // and are compared whole, so a different order fails as well as a missing path.
    QStringList stored_paths() const
    {
        QStringList paths;
        QString error;
        for (const DesktopVaultSyncItem &row : store_->vault_sync_items(root_.sync_root_id, &error))
            paths << row.relative_path;
        return paths;
    }

    // Flattens the outcomes into strings that can be compared as one list. A moved target with no
    // message becomes "c.txt (moved): ", with the trailing space, and the expected texts have to
    // keep it. The arg call with three values fills the places in one pass, so a percent sign in a
    // path is not taken for another place.
    static QStringList messages(const VaultSyncImmediateTrashResult &result)
    {
        QStringList out;
        for (const VaultSyncImmediateTrashTargetOutcome &o : result.outcomes)
            out << QStringLiteral("%1%2: %3")
                       .arg(o.target.local_relative_path, o.moved ? q(" (moved)") : q(""),
                           o.message);
        return out;
    }

    void TearDown() override
    {
        // Empty when SetUp skipped, in which case there is no tree to compare.
        if (!scratch_)
            return;
        // Everything the run touched is still here, in place or in the sync trash.
        EXPECT_TRUE(nothing_lost(before_, vf::test_support::file_digests_of(parent_)))
            << vf::test_support::describe(vf::test_support::tree_of(parent_));
        // The table tests go on to another SetUp with new files, and digests left from the last
        // case would be missed there. An empty ledger makes the check above pass, so a test that
        // does not call remember_files is not checked for losses.
        before_.clear();
    }

    // Belongs after the test's own preparations and before the run. Taken too early, it would
    // report a file the test itself deleted; taken too late, it would not notice a file the run
    // lost.
    void remember_files() { before_ = vf::test_support::file_digests_of(parent_); }

    // Declared before the store, so it is destroyed after it: the store object is gone before the
    // folder with its database is removed.
    std::unique_ptr<QTemporaryDir> scratch_;
    QString parent_;
    QString root_path_;
    QString database_path_;
    std::unique_ptr<SqliteDesktopStateStore> store_;
    DesktopVaultSyncRoot root_;
    VaultSyncSnapshotResult first_;
    VaultSyncSnapshotResult second_;
    int snapshot_calls_ = 0;
    // Called with the number of the snapshot request, counting from 1. At call 2 the moves are
    // done but nothing is committed, which makes it the point for changes by "another process".
    std::function<void(int)> on_snapshot_;
    // context_for does not connect this. The rollback test forwards the context's before_rename to
    // it, so that a hook can be installed while the run is already under way.
    std::function<void(const QString &, const QString &)> before_rename_hook;
    std::multiset<QByteArray> before_;
};

// What stored_paths() returns when no row was dropped, in the order of kTree. A change to kTree
// has to be repeated here.
const QStringList kAllRows { q("c.txt"), q("d.txt"), q("docs"), q("docs/a.txt"), q("docs/b.txt"),
    q("e.txt"), q("g.txt"), q("keep.txt") };

TEST_P(ImmediateTrashRunTest, MovesProvenTargetsAndDropsTheirRows)
{
    remember_files();
    // Three ids are asked for out of path order and give two targets, c.txt and docs, in path
    // order.
    VaultSyncImmediateTrashContext context = context_for({ q("F"), q("C"), q("A") });
    ASSERT_EQ(context.targets.size(), 2u); // docs/a.txt is inside docs
    const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
    EXPECT_TRUE(result.ok) << result.message.toStdString()
                           << messages(result).join(q("\n")).toStdString();
    EXPECT_FALSE(result.stale);
    EXPECT_EQ(result.failures, 0);
    EXPECT_EQ(result.moved_local_relative_paths, (QStringList { q("c.txt"), q("docs") }));
    // The counts are of moved targets, not of what they contain: c.txt is the one file and docs
    // the one directory, while the two files inside docs are not added.
    EXPECT_EQ(result.files, 1);
    EXPECT_EQ(result.directories, 1);
    // One proof before the moves and one after them, before the rows are dropped.
    EXPECT_EQ(snapshot_calls_, 2);
    EXPECT_FALSE(QFileInfo::exists(local(q("c.txt"))));
    EXPECT_FALSE(QFileInfo::exists(local(q("docs"))));
    EXPECT_TRUE(QFileInfo(trashed(q("c.txt"))).isFile());
    EXPECT_TRUE(QFileInfo(trashed(q("docs/a.txt"))).isFile());
    for (const VaultSyncImmediateTrashTargetOutcome &o : result.outcomes) {
        EXPECT_TRUE(o.moved);
        EXPECT_TRUE(o.message.isEmpty());
        EXPECT_EQ(o.trash_path, trashed(o.target.local_relative_path));
        // The identity is that of the entry now in the trash. A rollback compares it again to tell
        // the moved item from another one put under its name.
        EXPECT_EQ(o.trashed_identity, vault_sync_native_path_identity(o.trash_path));
    }
    // Dropping the target docs also drops the rows of docs/a.txt and docs/b.txt, which were not
    // targets themselves.
    EXPECT_EQ(stored_paths(), (QStringList { q("d.txt"), q("e.txt"), q("g.txt"), q("keep.txt") }));
}

TEST_P(ImmediateTrashRunTest, AJobIsCurrentWhileItsFolderIsTheSameOneOnTheSameDevice)
{
    VaultSyncImmediateTrashJob job;
    job.root = root_;
    job.state_database_path = database_path_;
    job.storage_device_id = vault_sync_immediate_trash_storage_device_id(root_path_);
    job.root_identity = vault_sync_native_path_identity(root_path_);
    job.remote_root_object_id = q("ROOT");
    ASSERT_FALSE(job.storage_device_id.isEmpty());
    EXPECT_TRUE(vault_sync_immediate_trash_binding_is_current(job, root_));

    DesktopVaultSyncRoot spelled = root_;
    // The added "/./" names the same folder in another spelling, so the binding must not depend on
    // comparing the raw strings.
    spelled.local_path = root_path_ + q("/./");
    spelled.paused = true; // pausing does not unbind
    EXPECT_TRUE(vault_sync_immediate_trash_binding_is_current(job, spelled));

    struct Case
    {
        const char *name;
        std::function<void(VaultSyncImmediateTrashJob &, DesktopVaultSyncRoot &)> change;
    };
    // Each row breaks one part of a binding that was just shown to be current, so a failure points
    // to that part. The missing device and the missing identity matter most: an absent value has
    // to count as a mismatch and not as "nothing to compare".
    const Case cases[] = {
        { "the root was disabled", [](auto &, auto &r) { r.enabled = false; } },
        { "another scope", [](auto &, auto &r) { r.scope_object_id = q("S"); } },
        { "another vault", [](auto &, auto &r) { r.vault_id = q("W"); } },
        { "another folder", [this](auto &, auto &r) { r.local_path = parent_; } },
        { "no device on the job", [](auto &j, auto &) { j.storage_device_id.clear(); } },
        { "another device on the job", [](auto &j, auto &) { j.storage_device_id = "0:0"; } },
        { "no identity on the job", [](auto &j, auto &) { j.root_identity.reset(); } },
        { "another identity on the job",
            [](auto &j, auto &) { j.root_identity->object_id_low += 1; } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so that one change does not carry over and hide the effect
        // of the next.
        VaultSyncImmediateTrashJob j = job;
        DesktopVaultSyncRoot r = root_;
        c.change(j, r);
        EXPECT_FALSE(vault_sync_immediate_trash_binding_is_current(j, r));
    }

    // The same path, another folder: a job made for the old one no longer binds.
    ASSERT_TRUE(QDir().rename(root_path_, root_path_ + q(".old")));
    // The old folder is renamed and not deleted, because a file system may give a freed identity
    // to the next directory. Path and device are the same as before, so only the identity can tell
    // the two folders apart.
    ASSERT_TRUE(QDir().mkdir(root_path_));
    EXPECT_FALSE(vault_sync_immediate_trash_binding_is_current(job, root_));
    ASSERT_TRUE(QDir().rmdir(root_path_));
    ASSERT_TRUE(QDir().rename(root_path_ + q(".old"), root_path_));
    // A rename keeps the identity, so the job binds again once the original folder is back at its
    // path.
    EXPECT_TRUE(vault_sync_immediate_trash_binding_is_current(job, root_));
}

TEST_P(ImmediateTrashRunTest, AMissingItemCountsAsMovedWithNothingOnDisk)
{
    ASSERT_TRUE(QFile::remove(local(q("d.txt")))); // the user removed it already
    // Taken after the removal, as d.txt would otherwise be counted as lost by the run.
    remember_files();
    VaultSyncImmediateTrashContext context = context_for({ q("D") });
    // Without this the run would ask for snapshots. Turning it off also lets the test show that
    // the provider is not called at all.
    context.require_remote_authority = false;
    const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
    ASSERT_TRUE(result.ok) << result.message.toStdString();
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_TRUE(result.outcomes[0].moved);
    EXPECT_TRUE(result.outcomes[0].already_absent);
    EXPECT_EQ(result.outcomes[0].files, 0);
    EXPECT_EQ(result.files, 0);
    EXPECT_EQ(result.directories, 0);
    // An absent item is still listed as moved, although the counts stay at zero, and its tracking
    // row is dropped like that of an item that went to the trash.
    EXPECT_EQ(result.moved_local_relative_paths, QStringList { q("d.txt") });
    EXPECT_EQ(snapshot_calls_, 0); // no remote proof asked for
    EXPECT_FALSE(stored_paths().contains(q("d.txt")));
}

// A folder replaced by a file of its name (or a file by a folder, or by another file) blocked
// the whole folder: the move refused the new entry and was retried for ever. The deleted item
// is already gone from that path; the new entry stays where it is, for the normal pass.
TEST_P(ImmediateTrashRunTest, ATargetWhosePathNowHoldsAnotherEntryIsAlreadyGone)
{
    // The requested value is an object id, path is where the new entry is looked for, and dropped
    // is a row that has to be gone. In the folder case dropped is docs/a.txt, to show that the
    // rows below the folder go with it.
    struct Case
    {
        const char *name;
        const char *requested;
        const char *path;
        std::function<void()> replace;
        const char *dropped;
    };
    // Despite its name it renames the tree to parent_/moved-away, so the files stay within the
    // ledger. SetUp makes a new parent_ for each case, so the name is free again.
    const auto remove_tree = [this](const char *path) {
        ASSERT_TRUE(QDir().rename(local(q(path)), parent_ + q("/moved-away")));
    };
    const Case cases[] = {
        { "a folder whose path holds a file", "F", "docs",
            [&] {
                remove_tree("docs");
                write(q("docs"), "a file where the folder was");
            },
            "docs/a.txt" },
        { "a file whose path holds a folder", "D", "d.txt",
            [&] {
                ASSERT_TRUE(QFile::rename(local(q("d.txt")), parent_ + q("/moved-away")));
                write(q("d.txt/inner.txt"), "a folder where the file was");
            },
            "d.txt" },
        { "a file whose parent folder became a file", "A", "docs/a.txt",
            [&] {
                remove_tree("docs");
                write(q("docs"), "a file where the folder was");
            },
            "docs/a.txt" },
        { "a file whose path holds another file than its row recorded", "D", "d.txt",
            [&] {
                QString error;
                std::vector<DesktopVaultSyncItem> rows
                    = store_->vault_sync_items(root_.sync_root_id, &error);
                for (DesktopVaultSyncItem &row : rows) {
                    // SetUp stores no identity, so here the row is given the one of the real d.txt
                    // before that file is moved aside. The old file still exists elsewhere, so the
                    // new one cannot receive the same identity, and the identity is all that tells
                    // two regular files of one name apart.
                    if (row.object_id == q("D"))
                        row.local_native_identity = vault_sync_native_path_identity_string(
                            *vault_sync_native_path_identity(local(row.relative_path)));
                }
                ASSERT_TRUE(store_->save_vault_sync_items(rows, &error)) << error.toStdString();
                ASSERT_TRUE(QFile::rename(local(q("d.txt")), parent_ + q("/moved-away")));
                write(q("d.txt"), "a new file of that name");
            },
            "d.txt" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so the first pass replaces an unused tree. Its
        // ledger is still empty and the check in TearDown passes.
        TearDown();
        SetUp();
        // Runs before context_for, so a changed row is also in the captured rows. In the other
        // order the run would stop because its tracking had changed and would not get as far as
        // the replaced entry.
        c.replace();
        remember_files();
        // Describes the entry by content in the same type for both kinds: the digests of the files
        // in a folder, or a set of one for a file. It can then be compared before and after
        // without knowing which case is running.
        const auto entry_at = [&] {
            const QString path = local(q(c.path));
            return QFileInfo(path).isDir() ? vf::test_support::file_digests_of(path)
                                           : std::multiset<QByteArray> { vf::test_support::sha256_of_file(path) };
        };
        const std::multiset<QByteArray> at_path = entry_at();
        VaultSyncImmediateTrashContext context = context_for({ q(c.requested) });
        const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
        ASSERT_TRUE(result.ok) << result.message.toStdString() << messages(result).join(q("; ")).toStdString();
        ASSERT_EQ(result.outcomes.size(), 1u);
        EXPECT_TRUE(result.outcomes[0].moved);
        EXPECT_TRUE(result.outcomes[0].already_absent);
        EXPECT_EQ(result.files, 0);
        EXPECT_EQ(result.directories, 0);
        EXPECT_FALSE(QFileInfo::exists(trashed(q(c.path))));
        // The new entry is untouched at its path, and the deleted item's rows are gone.
        EXPECT_EQ(entry_at(), at_path);
        EXPECT_FALSE(stored_paths().contains(q(c.dropped)));
        EXPECT_TRUE(stored_paths().contains(q("keep.txt")));
    }
}

// The case tables hold functions that take the fixture by reference, and protected members cannot
// be reached that way from the test body. The using declarations make the members those functions
// need public. A function that needs another fixture member through its parameter requires another
// line here.
class ImmediateTrashSituations : public ImmediateTrashRunTest
{
public:
    using ImmediateTrashRunTest::before_rename_hook;
    using ImmediateTrashRunTest::first_;
    using ImmediateTrashRunTest::local;
    using ImmediateTrashRunTest::on_snapshot_;
    using ImmediateTrashRunTest::parent_;
    using ImmediateTrashRunTest::root_path_;
    using ImmediateTrashRunTest::second_;
    using ImmediateTrashRunTest::store_;
    using ImmediateTrashRunTest::trashed;
    using ImmediateTrashRunTest::write;
};

// One change to the world and the complete result expected from it. The three flags are
// independent: a stale run is also ok, and a cancelled one is not. Message, outcomes and rows are
// compared exactly, whereas in_place only lists items that have to exist, so an empty list checks
// nothing.
struct Situation
{
    const char *name;
    QStringList requested;
    // Changes the world before the run, and may install hooks on the context.
    std::function<void(ImmediateTrashSituations &, VaultSyncImmediateTrashContext &)> arrange;
    bool ok;
    bool stale;
    bool cancelled;
    const char *message;
    QStringList outcomes; // "<local path>[ (moved)]: <message>"
    QStringList in_place; // items found at their place afterwards
    QStringList rows; // tracking rows afterwards
};

// The run's message is set when one reason stopped the whole run. Where single targets failed for
// their own reasons it is empty although ok is false, and the reasons are in the outcomes, as when
// c.txt moves and e.txt was restored in the vault.
TEST_P(ImmediateTrashSituations, EverySituationEndsWithItsOwnMessageAndNothingLost)
{
    using T = ImmediateTrashSituations;
    // The text for the target whose own move saw the flag. Targets moved before it get a different
    // one, because they had to be put back.
    const QString cancelled_move
        = q("The sync trash operation was cancelled before the local item moved.");
    const Situation situations[] = {
        { "stale: a sync pass already removed the covered rows", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &) {
                // The row is removed after it was captured, so the run finds its work already
                // gone. It reports success with stale set, has no outcomes and leaves c.txt on
                // disk.
                ASSERT_TRUE(t.store_->remove_vault_sync_items(q("root-1"), { q("c.txt") }));
            },
            true, true, false, "", {}, { q("c.txt") },
            { q("d.txt"), q("docs"), q("docs/a.txt"), q("docs/b.txt"), q("e.txt"), q("g.txt"),
                q("keep.txt") } },
        { "no captured rows", { q("C"), q("D") },
            [](T &, VaultSyncImmediateTrashContext &c) { c.captured_tracking_items.clear(); },
            false, false, false,
            "Immediate local deletion stopped because its tracking state was incomplete.",
            { q("c.txt: The enqueue-time Vault Sync tracking identity is unavailable."),
                q("d.txt: The enqueue-time Vault Sync tracking identity is unavailable.") },
            { q("c.txt"), q("d.txt") }, kAllRows },
        { "captured rows of another root", { q("C") },
            [](T &, VaultSyncImmediateTrashContext &c) {
                // Rows of a different root must not count as captured ones, so the result is the
                // same as with no rows at all.
                for (DesktopVaultSyncItem &row : c.captured_tracking_items)
                    row.sync_root_id = q("root-2");
            },
            false, false, false,
            "Immediate local deletion stopped because its tracking state was incomplete.",
            { q("c.txt: The enqueue-time Vault Sync tracking identity is unavailable.") },
            { q("c.txt") }, kAllRows },
        { "tracking changed after the job was made", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &c) {
                // A copy of the captured row is changed and stored, so the context keeps 11 while
                // the database says 99. The set of paths is unchanged, which is why the full list
                // of rows is still expected.
                DesktopVaultSyncItem row = c.captured_tracking_items.front();
                ASSERT_EQ(row.relative_path, q("c.txt"));
                row.local_size = 99; // a sync pass saw the file change
                ASSERT_TRUE(t.store_->save_vault_sync_item(row));
            },
            false, false, false,
            "Vault Sync tracking changed before the local deletion could start.", {},
            { q("c.txt") }, kAllRows },
        { "the folder was replaced", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &) {
                // The new folder has the same path and device as the old one and differs only in
                // identity. The original waits under ".tmp" and is put back by the loop below
                // before the results are checked.
                ASSERT_TRUE(QDir().rename(t.root_path_, t.root_path_ + q(".tmp")));
                ASSERT_TRUE(QDir().mkdir(t.root_path_));
            },
            false, false, false, "The local sync folder changed before local deletion started.", {},
            {}, kAllRows },
        { "the vault sent no tombstone protocol", { q("C"), q("D") },
            [](T &t, VaultSyncImmediateTrashContext &) { t.first_.tombstone_protocol_version = 0; },
            false, false, false,
            "The Vault server did not provide authoritative deletion tombstones.",
            { q("c.txt: The Vault server did not provide authoritative deletion tombstones."),
                q("d.txt: The Vault server did not provide authoritative deletion tombstones.") },
            { q("c.txt"), q("d.txt") }, kAllRows },
        { "the first snapshot is of another vault", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &) { t.first_.vault_id = q("W"); }, false,
            false, false, "The Vault server returned a stale or mismatched deletion snapshot.",
            { q("c.txt: The Vault server returned a stale or mismatched deletion snapshot.") },
            { q("c.txt") }, kAllRows },
        { "a target the vault restored before the move", { q("C"), q("E") },
            [](T &t, VaultSyncImmediateTrashContext &) {
                // Only c.txt is still proven, so one target is committed and the other refused
                // within the same run. second_ is set too, as it still holds the full list of
                // deletions from SetUp.
                t.first_ = snapshot({ "C" });
                t.second_ = t.first_;
            },
            false, false, false, "",
            { q("c.txt (moved): "),
                q("e.txt: The remote deletion was restored before the local move began.") },
            { q("e.txt") },
            { q("d.txt"), q("docs"), q("docs/a.txt"), q("docs/b.txt"), q("e.txt"), q("g.txt"),
                q("keep.txt") } },
        { "cancel observed by the move of the third of five targets",
            { q("C"), q("D"), q("F"), q("E"), q("G") },
            [](T &t, VaultSyncImmediateTrashContext &c) {
                // The folder's trash place is taken, so its move tries a fresh batch and sees the
                // flag.
                t.write(q(".vorlenfile-sync/trash/") + kBatch + q("/docs"), "taken");
                c.cancel_flag = std::make_shared<std::atomic_bool>(false);
                // The targets are taken in path order, so c.txt and d.txt have already moved when
                // docs raises the flag, and both are restored. The run ends there, so e.txt and
                // g.txt get no outcome. The hook holds its own share of the flag and does not
                // refer to the context.
                c.before_rename = [flag = c.cancel_flag](const QString &source, const QString &) {
                    if (source.endsWith(q("/docs")))
                        flag->store(true);
                };
            },
            false, false, true, "",
            { q("c.txt: The local deletion was cancelled. The local item was restored."),
                q("d.txt: The local deletion was cancelled. The local item was restored."),
                q("docs: ") + cancelled_move },
            { q("c.txt"), q("d.txt"), q("docs"), q("e.txt"), q("g.txt") }, kAllRows },
        { "the second snapshot no longer proves one target", { q("C"), q("D") },
            [](T &t, VaultSyncImmediateTrashContext &) { t.second_ = snapshot({ "C" }); }, false,
            false, false, "",
            { q("c.txt (moved): "),
                q("d.txt: The remote item was restored while local deletion was running. The local "
                  "item was restored.") },
            { q("d.txt") },
            { q("d.txt"), q("docs"), q("docs/a.txt"), q("docs/b.txt"), q("e.txt"), q("g.txt"),
                q("keep.txt") } },
        { "a second snapshot older than the first", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &) { t.second_.snapshot_at = 999; }, false,
            false, false, "The Vault server returned a stale or mismatched deletion snapshot.",
            { q("c.txt: Remote deletion authority could not be revalidated. The local item was "
                "restored.") },
            { q("c.txt") }, kAllRows },
        { "the second snapshot could not be loaded", { q("C") },
            [](T &t, VaultSyncImmediateTrashContext &) {
                // A default result carries no usable answer, only the error, and the run has to
                // pass that text on as its own message.
                t.second_ = VaultSyncSnapshotResult {};
                t.second_.error = q("Could not load Vault sync snapshot.");
            },
            false, false, false, "Could not load Vault sync snapshot.",
            { q("c.txt: Remote deletion authority could not be revalidated. The local item was "
                "restored.") },
            { q("c.txt") }, kAllRows },
        { "cleanup finds the tracking changed", { q("C"), q("D") },
            [](T &t, VaultSyncImmediateTrashContext &) {
                // This changes the row of keep.txt, which is not a target. The cleanup is still
                // refused as a whole, so it depends on all captured rows and not just on those of
                // the moved items.
                t.on_snapshot_ = [&t](int call) {
                    if (call != 2)
                        return;
                    DesktopVaultSyncItem row;
                    row.sync_root_id = q("root-1");
                    row.relative_path = q("keep.txt");
                    row.object_id = q("K");
                    row.parent_object_id = q("ROOT");
                    row.object_kind = q("file");
                    row.local_size = 12; // a sync pass saw it change
                    row.updated_at = 51;
                    ASSERT_TRUE(t.store_->save_vault_sync_item(row));
                };
            },
            false, false, false, "Vault Sync changed before local deletion state could be updated.",
            { q("c.txt: Vault Sync state changed before cleanup committed. The local item was "
                "restored."),
                q("d.txt: Vault Sync state changed before cleanup committed. The local item was "
                  "restored.") },
            { q("c.txt"), q("d.txt") }, kAllRows },
    };

    for (const Situation &s : situations) {
        SCOPED_TRACE(s.name);
        TearDown();
        SetUp();
        // Built before arrange, so what arrange does to the folder or the database happens after
        // the job was captured.
        VaultSyncImmediateTrashContext context = context_for(s.requested);
        if (s.arrange)
            s.arrange(*this, context);
        // Comes after arrange, so files placed there, such as the one that takes the trash place
        // of docs, are part of the ledger.
        remember_files();
        const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
        // Has to happen before the checks, which look under root_path_. rmdir removes only an
        // empty directory, so its success also shows that the run wrote nothing into the folder
        // that replaced the root.
        if (QFileInfo::exists(root_path_ + q(".tmp"))) { // the replaced-folder case
            ASSERT_TRUE(QDir().rmdir(root_path_));
            ASSERT_TRUE(QDir().rename(root_path_ + q(".tmp"), root_path_));
        }
        EXPECT_EQ(result.ok, s.ok);
        EXPECT_EQ(result.stale, s.stale);
        EXPECT_EQ(result.cancelled, s.cancelled);
        EXPECT_EQ(result.message, q(s.message));
        EXPECT_EQ(messages(result), s.outcomes);
        for (const QString &path : s.in_place)
            EXPECT_TRUE(QFileInfo::exists(local(path))) << path.toStdString();
        EXPECT_EQ(stored_paths(), s.rows);
        int moved = 0;
        for (const VaultSyncImmediateTrashTargetOutcome &o : result.outcomes)
            moved += o.moved ? 1 : 0;
        EXPECT_EQ(result.moved_local_relative_paths.size(), moved);
        EXPECT_TRUE(nothing_lost(before_, vf::test_support::file_digests_of(parent_)));
        // The check above accepts extra files. The equal count rules out, for example, an item
        // that was restored and also left as a copy in the trash.
        EXPECT_EQ(vf::test_support::file_digests_of(parent_).size(),
            before_.size()); // and nothing was added
        // SetUp leaves this hook in place, and the next case would otherwise have its tracking
        // changed at its second snapshot.
        on_snapshot_ = nullptr;
    }
}

TEST_P(ImmediateTrashRunTest, StorageDeviceChangedBetweenMovesStopsAndKeepsEverything)
{
    // The other of the two file systems the folders are made on.
    const QString shm = QStringLiteral("/dev/shm");
    // Picks whichever of the two file systems parent_ is not on: /dev/shm for the "temp" parameter
    // and the temporary folder for "shm". If both turn out to be the same device, the test cannot
    // be carried out and is skipped.
    const QString other_base
        = vault_sync_storage_device_id(shm) == vault_sync_storage_device_id(parent_)
        ? QDir::tempPath()
        : shm;
    if (!QFileInfo(other_base).isDir()
        || vault_sync_storage_device_id(other_base) == vault_sync_storage_device_id(parent_))
        GTEST_SKIP() << "needs a second file system";
    QTemporaryDir elsewhere(other_base + q("/vf-immediate-other-XXXXXX"));
    ASSERT_TRUE(elsewhere.isValid());
    // The folder on the other device needs a "root" as well, so that the root's path still leads
    // to a directory once parent_ is a link. Otherwise the run would meet a missing folder and not
    // a changed device.
    ASSERT_TRUE(QDir().mkpath(elsewhere.path() + q("/root")));

    remember_files();
    VaultSyncImmediateTrashContext context = context_for({ q("C"), q("D") });
    int waits = 0;
    // Before the second target the folder's path leads onto another volume.
    context.background_work_allowed = [&]() {
        // The number depends on how often the run asks before the second target. If the run gains
        // or loses a wait, the switch happens at another moment and this count has to follow.
        if (++waits == 4) { // after the first wait, the remote proof's and the first target's
            // EXPECT is needed here because the function returns a bool, which an ASSERT cannot
            // do.
            EXPECT_TRUE(QDir().rename(parent_, parent_ + q(".away")));
            EXPECT_TRUE(QFile::link(elsewhere.path(), parent_));
        }
        return true;
    };
    const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
    // Removes the link, not the folder it leads to. The real folder has to be back before the
    // checks and before TearDown, which look for the files under parent_.
    ASSERT_TRUE(QFile::remove(parent_));
    ASSERT_TRUE(QDir().rename(parent_ + q(".away"), parent_));

    EXPECT_FALSE(result.ok);
    // The run's message is the reason of the target that stopped it, d.txt, and not the rollback
    // problem of c.txt.
    EXPECT_EQ(
        result.message, q("The Vault Sync storage device changed before the local item moved."));
    ASSERT_EQ(result.outcomes.size(), 2u);
    // The folder it moved from is no longer the one bound, so the item stays in the trash.
    EXPECT_EQ(result.outcomes[0].message,
        q("The local deletion binding changed. The item remains in Sync Trash because rollback was "
          "unsafe or failed: Vault Sync refused to roll back a local deletion after its root "
          "binding "
          "changed."));
    EXPECT_FALSE(result.outcomes[0].moved);
    EXPECT_EQ(result.outcomes[1].message,
        q("The Vault Sync storage device changed before the local item moved."));
    EXPECT_TRUE(QFileInfo(trashed(q("c.txt"))).isFile());
    EXPECT_TRUE(QFileInfo(local(q("d.txt"))).isFile());
    // Both targets count: c.txt because its rollback was refused, and d.txt because it was not
    // moved.
    EXPECT_EQ(result.failures, 2);
    EXPECT_TRUE(result.moved_local_relative_paths.isEmpty());
    // The row of c.txt stays although its file is in the trash, since a move that was not
    // confirmed must not change the tracking.
    EXPECT_EQ(stored_paths(), kAllRows); // nothing committed
}

// ---- Rollback refusals ----------------------------------------------------------------------

struct RollbackCase
{
    const char *name;
    const char *target; // the requested id
    // After the move, when the second snapshot is asked for: what another process did.
    std::function<void(ImmediateTrashSituations &)> meddle;
    // A text here has to match the whole rest of the message. A null pointer means only the common
    // prefix is checked, for cases where the exact wording is left open. The restored case has an
    // empty text, which is not looked at.
    const char *reason_error; // the rollback error after the run's reason
    bool restored;
};

TEST_P(ImmediateTrashSituations, RollbackNeverOverwritesAndSaysWhyAnItemStaysInTheTrash)
{
    using T = ImmediateTrashSituations;
    const RollbackCase cases[] = {
        { "a clean rollback", "C", [](T &) {}, "", true },
        { "a file created at the former place", "C",
            [](T &t) { t.write(q("c.txt"), "a new file of the user"); },
            "A rollback source or destination changed after the local deletion.", false },
        { "the trash entry was replaced by another file of that name", "C",
            [](T &t) {
                // The real entry is renamed within the trash and another regular file takes its
                // name. Path and kind both match, so only the recorded identity reveals the
                // exchange.
                ASSERT_TRUE(QFile::rename(t.trashed(q("c.txt")), t.trashed(q("c.moved-away"))));
                QFile file(t.trashed(q("c.txt")));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
                file.write("impostor");
            },
            "The sync trash entry was replaced after the local deletion.", false },
        { "a folder's trash entry became a regular file", "F",
            [](T &t) {
                // Here the kind is wrong too, and the expected message shows that the kind is
                // judged before the identity.
                ASSERT_TRUE(QDir().rename(t.trashed(q("docs")), t.trashed(q("docs.moved-away"))));
                QFile file(t.trashed(q("docs")));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
                file.write("not a folder");
            },
            "A rollback source or destination changed after the local deletion.", false },
        { "the former parent folder became a link", "A",
            [](T &t) {
                // Through the link the old path would still lead to the same real folder, yet the
                // rollback has to refuse to go through it, and docs/a.txt stays in the trash.
                ASSERT_TRUE(QDir().rename(t.local(q("docs")), t.local(q("docs.real"))));
                ASSERT_TRUE(QFile::link(t.local(q("docs.real")), t.local(q("docs"))));
            },
            nullptr, false },
        { "the trash entry is swapped during the rollback's own rename", "C",
            [](T &t) {
                // Installed from within the second snapshot call, after the item has moved, so it
                // meets the rollback's rename. The test of the source lets through any rename that
                // does not start in the control folder.
                t.before_rename_hook = [](const QString &source, const QString &) {
                    if (!source.contains(q("/.vorlenfile-sync/")))
                        return;
                    // The exchange happens just before the rename, when a check made earlier has
                    // already passed. The outcome must still not claim that the item was restored.
                    ASSERT_TRUE(QFile::rename(source, source + q(".moved-away")));
                    QFile file(source);
                    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::NewOnly));
                    file.write("swapped at the boundary");
                };
            },
            nullptr, false },
    };
    for (const RollbackCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        VaultSyncImmediateTrashContext context = context_for({ q(c.target) });
        // Forwards to the member at the time of each rename, so a hook that meddle installs during
        // the run takes effect although the context was given to the run earlier.
        context.before_rename = [this](const QString &source, const QString &destination) {
            if (before_rename_hook)
                before_rename_hook(source, destination);
        };
        // The second snapshot comes back unusable, so the moved target is rolled back.
        second_ = VaultSyncSnapshotResult {};
        second_.error = q("Could not load Vault sync snapshot.");
        on_snapshot_ = [this, &c](int call) {
            if (call == 2)
                c.meddle(*this);
        };
        // Recorded before meddle acts. The files it adds are extra and do no harm to the check,
        // while the originals it renames still have to be found.
        remember_files();
        const VaultSyncImmediateTrashResult result = run_vault_sync_immediate_trash(context);
        // Links a case left behind go before the ledger; their targets stay.
        if (QFileInfo(local(q("docs"))).isSymLink()) {
            ASSERT_TRUE(QFile::remove(local(q("docs"))));
            ASSERT_TRUE(QDir().rename(local(q("docs.real")), local(q("docs"))));
        }
        // Both are cleared before the first ASSERT, which could leave the test early. The snapshot
        // hook refers to the loop's own case and must not remain set after it.
        before_rename_hook = nullptr;
        on_snapshot_ = nullptr;

        ASSERT_EQ(result.outcomes.size(), 1u);
        const VaultSyncImmediateTrashTargetOutcome &o = result.outcomes[0];
        const QString reason = q("Remote deletion authority could not be revalidated.");
        EXPECT_FALSE(o.moved);
        EXPECT_TRUE(o.retryable); // the snapshot's ok was false
        EXPECT_EQ(result.failures, 1);
        EXPECT_TRUE(result.moved_local_relative_paths.isEmpty());
        EXPECT_EQ(stored_paths(), kAllRows);
        if (c.restored) {
            EXPECT_EQ(o.message, reason + q(" The local item was restored."));
            EXPECT_TRUE(QFileInfo::exists(local(o.target.local_relative_path)));
            EXPECT_FALSE(QFileInfo::exists(o.trash_path));
            // A restored item is taken out of the count again, so the totals speak only of what
            // stayed moved.
            EXPECT_EQ(result.files, 0);
        } else {
            const QString prefix = reason
                + q(" The item remains in Sync Trash because rollback was unsafe or failed: ");
            EXPECT_TRUE(o.message.startsWith(prefix)) << o.message.toStdString();
            if (c.reason_error) {
                EXPECT_EQ(o.message, prefix + q(c.reason_error));
            }
            // Only the name is checked, as in some cases it now belongs to the file that was put
            // there. That the original content survived is left to the ledger in TearDown.
            EXPECT_TRUE(QFileInfo::exists(o.trash_path));
        }
    }
}

TEST_P(ImmediateTrashSituations, RollbackCheckRefusesPlacesOutsideTheBinding)
{
    // A moved target as the run leaves it, to ask the check directly.
    VaultSyncImmediateTrashContext context = context_for({ q("C") });
    // The move is done by hand so the check can be asked without a run. The outcome below is
    // filled in as a successful move would leave it.
    const QString trash = trashed(q("c.txt"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(trash).path()));
    ASSERT_TRUE(QFile::rename(local(q("c.txt")), trash));
    remember_files();
    VaultSyncImmediateTrashTargetOutcome outcome;
    outcome.target = context.targets.front();
    outcome.moved = true;
    outcome.trash_path = trash;
    outcome.trashed_identity = vault_sync_native_path_identity(trash);

    // Starts with a text so that the test can see a successful check clear it.
    QString error = q("earlier");
    EXPECT_TRUE(
        vault_sync_validate_immediate_trash_rollback(context, outcome, local(q("c.txt")), &error));
    EXPECT_TRUE(error.isEmpty());

    const QString binding
        = q("Vault Sync refused to roll back a local deletion after its root binding changed.");
    struct Case
    {
        const char *name;
        std::function<void(
            VaultSyncImmediateTrashContext &, VaultSyncImmediateTrashTargetOutcome &, QString &)>
            change;
        QString error;
    };
    // Each row departs from the accepted call above in one point. The control folder is spelled
    // with capitals to show that its name is matched without regard to case, and the trash root
    // itself is refused because a source has to lie below it. In the folder case the identity
    // still matches, so the kind alone causes the refusal.
    const Case cases[] = {
        { "destination is the root", [&](auto &, auto &, QString &d) { d = root_path_; }, binding },
        { "destination outside the root",
            [&](auto &, auto &, QString &d) { d = parent_ + q("/c.txt"); }, binding },
        { "destination in the control folder",
            [&](auto &, auto &, QString &d) { d = local(q(".VorlenFile-Sync/c.txt")); }, binding },
        { "source is the trash root",
            [&](auto &, auto &o, QString &) { o.trash_path = local(q(".vorlenfile-sync/trash")); },
            binding },
        { "source outside the trash",
            [&](auto &, auto &o, QString &) { o.trash_path = local(q("keep.txt")); }, binding },
        { "another root identity",
            [&](auto &c, auto &, QString &) {
                c.root_identity = VaultSyncNativePathIdentity { 1, 0, 1 };
            },
            binding },
        { "another storage device",
            [&](auto &c, auto &, QString &) { c.storage_device_id = "0:0"; }, binding },
        { "the destination is taken", [&](auto &, auto &, QString &d) { d = local(q("keep.txt")); },
            q("A rollback source or destination changed after the local deletion.") },
        { "a folder target whose entry is a file",
            [&](auto &, auto &o, QString &) { o.target.object_kind = q("folder"); },
            q("A rollback source or destination changed after the local deletion.") },
        { "another trashed identity",
            [&](auto &, auto &o, QString &) { o.trashed_identity->object_id_low += 1; },
            q("The sync trash entry was replaced after the local deletion.") },
        { "no trashed identity", [&](auto &, auto &o, QString &) { o.trashed_identity.reset(); },
            q("The sync trash entry was replaced after the local deletion.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Copies keep the accepted state intact for the next case, and the destination starts out
        // valid again, so a refusal can only come from the one change.
        VaultSyncImmediateTrashContext ctx = context;
        VaultSyncImmediateTrashTargetOutcome o = outcome;
        QString destination = local(q("c.txt"));
        c.change(ctx, o, destination);
        QString e;
        EXPECT_FALSE(vault_sync_validate_immediate_trash_rollback(ctx, o, destination, &e));
        EXPECT_EQ(e, c.error);
    }
    ASSERT_TRUE(QFile::rename(trash, local(q("c.txt"))));
}

// A parameterised suite runs only when it is instantiated. These tests are not inherited by the
// derived suite, so the tree and database cases are run from here.
INSTANTIATE_TEST_SUITE_P(FileSystems, ImmediateTrashRunTest, ::testing::Values("temp", "shm"));
// The derived fixture is a suite of its own and needs its own line, with the same two parameters,
// or its tests would not run.
INSTANTIATE_TEST_SUITE_P(FileSystems, ImmediateTrashSituations, ::testing::Values("temp", "shm"));

} // namespace vault_sync_immediate_delete_run_test
