/*
 * Runs trash actions through the apply stage against real files and stored rows, then compares the
 * disk, the store, the pass result and the run state. A test writes its files, tracks rows for
 * them and calls begin(), which fixes what the scan saw; a change made between begin() and apply()
 * is therefore one the stage must notice by itself. An empty return from apply() means the pass
 * goes on, with refusals for single items listed as conditions. The second namespace makes the
 * store refuse a write and expects a filled exit instead, which ends the pass.
 */
#include "vault_sync_apply_test_support.h"

#include "support/scoped_permission_checks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace vault_sync_apply_local_trash_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncApplyTest;
using vf::test_support::ScopedPermissionChecks;

using VaultSyncLocalTrashTest = VaultSyncApplyTest;

// The plain path: the content turns up under the trash path, the row is deleted, one deletion is
// counted and no condition is raised.
TEST_F(VaultSyncLocalTrashTest, AnUnchangedFileGoesToTheSyncTrashAndLosesItsRow)
{
    write(QStringLiteral("a/f.txt"), "kept in trash");
    const DesktopVaultSyncItem row = track(QStringLiteral("a/f.txt"), QStringLiteral("obj-f"));
    begin();
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalFile, QStringLiteral("a/f.txt"), row) })
                     .has_value());
    // Both ends are checked, since a copy left behind at the old path would satisfy the trash
    // check alone.
    EXPECT_FALSE(exists(local(QStringLiteral("a/f.txt"))));
    EXPECT_EQ(read(trash(QStringLiteral("a/f.txt"))), QByteArray("kept in trash"));
    EXPECT_FALSE(stored_row(QStringLiteral("a/f.txt")).has_value());
    EXPECT_EQ(state.deletions, 1);
    EXPECT_TRUE(pass->result.conditions.empty());
}

// The aim of the action is already met when the file is missing, so the stage finishes the
// bookkeeping and does not report a failure.
TEST_F(VaultSyncLocalTrashTest, AFileAlreadyGoneStillLosesItsRowAndCounts)
{
    write(QStringLiteral("f.txt"), "x");
    const DesktopVaultSyncItem row = track(QStringLiteral("f.txt"), QStringLiteral("obj-f"));
    begin();
    // Removed after begin(), so the scan still lists the file while the stage finds nothing at the
    // path.
    ASSERT_TRUE(QFile::remove(local(QStringLiteral("f.txt"))));
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalFile, QStringLiteral("f.txt"), row) })
                     .has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("f.txt")).has_value());
    EXPECT_EQ(state.deletions, 1);
    EXPECT_FALSE(exists(trash(QStringLiteral("f.txt"))));
}

// Only the file the scan saw may go; whatever took its place is the user's and stays.
TEST_F(VaultSyncLocalTrashTest, AFileChangedSinceTheScanStaysWithItsRow)
{
    struct Case
    {
        const char *name;
        // Runs between begin() and apply(). The fixture comes in as an argument because the
        // lambdas capture nothing.
        std::function<void(VaultSyncApplyTest &)> change;
    };
    const Case cases[] = {
        { "content appended",
            [](VaultSyncApplyTest &t) {
                // Turns "same" into "same!", five bytes where the scan saw four.
                QFile f(t.local(QStringLiteral("f.txt")));
                ASSERT_TRUE(f.open(QIODevice::Append));
                f.write("!");
            } },
        { "time changed",
            [](VaultSyncApplyTest &t) {
                // The first entry leaves the access time alone and the second sets the
                // modification time to 1000 seconds after the epoch. Size and content stay equal,
                // so the time is what gives the change away.
                const struct timespec times[2] = { { 0, UTIME_OMIT }, { 1000, 0 } };
                ASSERT_EQ(
                    ::utimensat(AT_FDCWD,
                        QFile::encodeName(t.local(QStringLiteral("f.txt"))).constData(), times, 0),
                    0);
            } },
        { "replaced by a folder",
            [](VaultSyncApplyTest &t) {
                // The folder has a file inside, so moving it by mistake would carry off work that
                // the scan had not seen.
                ASSERT_TRUE(QFile::remove(t.local(QStringLiteral("f.txt"))));
                t.mkdir(QStringLiteral("f.txt"));
                t.write(QStringLiteral("f.txt/inner"), "new work");
            } },
        { "replaced by a link",
            [](VaultSyncApplyTest &t) {
                ASSERT_TRUE(QFile::remove(t.local(QStringLiteral("f.txt"))));
                // The target "x" is not created in this case, so the exists() check below has to
                // see the link itself and not follow it.
                ASSERT_EQ(
                    ::symlink("x", QFile::encodeName(t.local(QStringLiteral("f.txt"))).constData()),
                    0);
            } },
        { "carried into a new root",
            [](VaultSyncApplyTest &t) { t.carry_into_new_root(QStringLiteral("f.txt")); } },
        { "replaced by a twin",
            [](VaultSyncApplyTest &t) { t.replace_with_twin(QStringLiteral("f.txt"), "SAME"); } },
    };
    // The last case writes "SAME" over "same": four bytes both times, so a comparison of lengths
    // would not tell the twin from the original.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        write(QStringLiteral("f.txt"), "same");
        const DesktopVaultSyncItem row = track(QStringLiteral("f.txt"), QStringLiteral("obj-f"));
        begin();
        // The change has to come after begin(). Made earlier, it would be part of what the scan
        // saw and the file would count as unchanged.
        c.change(*this);
        ASSERT_FALSE(
            apply({ trash_action(ActionKind::TrashLocalFile, QStringLiteral("f.txt"), row) })
                .has_value());
        // This is an ASSERT because conditions[0] is read next; with an empty list that access
        // would be undefined.
        ASSERT_EQ(
            reasons(), std::vector<QString> { QStringLiteral("remote-deleted-local-changed") });
        EXPECT_EQ(pass->result.conditions[0].message,
            QStringLiteral("The remote file was deleted, but the local copy changed."));
        EXPECT_TRUE(exists(local(QStringLiteral("f.txt"))));
        EXPECT_FALSE(exists(trash(QStringLiteral("f.txt"))));
        // The row stays together with the file and the action counts as skipped, not as a
        // deletion. Dropping the row here would leave the changed file untracked.
        EXPECT_TRUE(stored_row(QStringLiteral("f.txt")).has_value());
        EXPECT_EQ(state.deletions, 0);
        EXPECT_EQ(state.skipped, 1);
    }
}

// Here the source still matches its row and the move itself fails, which gives a reason of its own
// instead of the one for a changed local copy.
TEST_F(VaultSyncLocalTrashTest, AFileThatCannotMoveGivesTrashLocalFailed)
{
    write(QStringLiteral("f.txt"), "x");
    const DesktopVaultSyncItem row = track(QStringLiteral("f.txt"), QStringLiteral("obj-f"));
    begin();
    Action gone = trash_action(ActionKind::TrashLocalFile, QStringLiteral("f.txt"), row);
    // Replaces the destination that trash_action() filled in with a path under outside_path, so
    // the failure comes from the target side.
    gone.trash_path = outside_path + QStringLiteral("/f.txt");
    ASSERT_FALSE(apply({ gone }).has_value());
    ASSERT_EQ(reasons(), std::vector<QString> { QStringLiteral("trash-local-failed") });
    // The wording is left open here; the condition must just carry some text.
    EXPECT_FALSE(pass->result.conditions[0].message.isEmpty());
    EXPECT_EQ(read(local(QStringLiteral("f.txt"))), QByteArray("x"));
    EXPECT_TRUE(stored_row(QStringLiteral("f.txt")).has_value());
}

// A folder this process may not search hides whether the item is still there. That is no
// answer: taking it for "already gone" would drop the row of a file still on disk, and the
// next pass would upload it again as new.
TEST_F(VaultSyncLocalTrashTest, AnItemBehindAFolderThatCannotBeSearchedStaysWithItsRow)
{
    struct Case
    {
        const char *name;
        // Decides three things: the action to build, whether the row is tracked as a folder, and
        // through the next fields which path and reason belong to it.
        ActionKind kind;
        const char *relative;
        const char *reason;
    };
    const Case cases[] = {
        { "file", ActionKind::TrashLocalFile, "locked/f.txt", "trash-local-failed" },
        { "tree", ActionKind::TrashLocalTree, "locked/tree", "trash-local-tree-failed" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name));
        // Both items are written in both cases, so the one that is not the target can be checked
        // for damage too.
        write(QStringLiteral("locked/f.txt"), "still here");
        write(QStringLiteral("locked/tree/g.txt"), "also here");
        const QString relative = QString::fromLatin1(c.relative);
        const DesktopVaultSyncItem row = track(
            relative, QStringLiteral("obj-x"), c.kind == ActionKind::TrashLocalTree);
        begin();
        const QByteArray locked = QFile::encodeName(local(QStringLiteral("locked")));
        // Mode 0 takes away search permission. A lookup below the folder then fails with
        // "permission denied" and not with "no such file", and the stage has to keep these two
        // answers apart.
        ASSERT_EQ(::chmod(locked.constData(), 0), 0);
        {
            // Root's capabilities override mode bits, so a privileged test run would walk straight
            // through mode 0. The checks are put in force for this block, around the apply() call.
            // Where that is not possible, the mode is restored before the skip so that the folder
            // can be cleaned up.
            const ScopedPermissionChecks unprivileged;
            if (!unprivileged.active()) {
                ::chmod(locked.constData(), 0700);
                GTEST_SKIP() << "the thread's capabilities cannot be lowered here";
            }
            ASSERT_FALSE(apply({ trash_action(c.kind, relative, row) }).has_value());
        }
        // The mode has to come back before the checks, because read() and exists() would be
        // stopped by the same missing permission.
        ASSERT_EQ(::chmod(locked.constData(), 0700), 0);
        EXPECT_EQ(read(local(QStringLiteral("locked/f.txt"))), QByteArray("still here"));
        EXPECT_TRUE(stored_row(relative).has_value());
        ASSERT_EQ(reasons(), std::vector<QString> { QString::fromLatin1(c.reason) });
        // The file and tree actions share this text and differ in the reason code. Its tail is the
        // system's text for EACCES, which shows that the error reached the user unchanged.
        EXPECT_EQ(pass->result.conditions[0].message,
            QStringLiteral("Vault Sync could not safely inspect a local trash source component: "
                           "Permission denied"));
        EXPECT_EQ(read(local(QStringLiteral("locked/tree/g.txt"))), QByteArray("also here"));
        EXPECT_FALSE(exists(trash(relative)));
        EXPECT_EQ(state.deletions, 0);
    }
}

// The folder moves whole: a file the scan never saw goes with it, nothing stays behind.
TEST_F(VaultSyncLocalTrashTest, AFolderTreeMovesWholeWithAnUntrackedFileAndItsRowsGo)
{
    // "a/bc" begins with the same characters as "a/b" but is not inside it. Matching rows by
    // prefix without the slash would take the neighbour's rows as well.
    write(QStringLiteral("a/b/f.txt"), "tracked");
    write(QStringLiteral("a/bc/g.txt"), "neighbour");
    const DesktopVaultSyncItem folder = track(QStringLiteral("a/b"), QStringLiteral("obj-b"), true);
    const DesktopVaultSyncItem file = track(QStringLiteral("a/b/f.txt"), QStringLiteral("obj-f"));
    track(QStringLiteral("a/bc"), QStringLiteral("obj-bc"), true);
    track(QStringLiteral("a/bc/g.txt"), QStringLiteral("obj-g"));
    begin();
    // Written after begin(), so it has neither a scan entry nor a row.
    write(QStringLiteral("a/b/new.txt"), "written after the scan");
    // Two row saves are queued ahead of the trash action, one inside the doomed folder and one
    // beside it, to show which of them outlives the move.
    Action save_inside = action(ActionKind::SaveTracking, QStringLiteral("a/b/f.txt"));
    save_inside.tracking_item = file;
    Action save_neighbour = action(ActionKind::SaveTracking, QStringLiteral("a/bc"));
    save_neighbour.tracking_item = *stored_row(QStringLiteral("a/bc"));
    ASSERT_FALSE(
        apply({ save_inside, save_neighbour,
                  trash_action(ActionKind::TrashLocalTree, QStringLiteral("a/b"), folder) })
            .has_value());
    EXPECT_FALSE(exists(local(QStringLiteral("a/b"))));
    EXPECT_EQ(read(trash(QStringLiteral("a/b")) + QStringLiteral("/f.txt")), QByteArray("tracked"));
    EXPECT_EQ(read(trash(QStringLiteral("a/b")) + QStringLiteral("/new.txt")),
        QByteArray("written after the scan"));
    EXPECT_EQ(read(local(QStringLiteral("a/bc/g.txt"))), QByteArray("neighbour"));
    EXPECT_FALSE(stored_row(QStringLiteral("a/b")).has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("a/b/f.txt")).has_value());
    EXPECT_TRUE(stored_row(QStringLiteral("a/bc")).has_value());
    EXPECT_TRUE(stored_row(QStringLiteral("a/bc/g.txt")).has_value());
    // Two saves went in and one remains. Had the save for "a/b/f.txt" stayed in the batch,
    // flushing it would bring back the row of a file that is now in the trash.
    ASSERT_EQ(state.pending_tracking_saves.size(), 1u) << "the subtree's batched rows are dropped";
    EXPECT_EQ(state.pending_tracking_saves[0].relative_path, QStringLiteral("a/bc"));
    EXPECT_FALSE(state.pending_folder_deletions.contains(QStringLiteral("a/b")));
    // The deletion is recorded before the move and cleared after it, so one action gives one
    // written and one cleared. A pass that stops in between leaves the record behind.
    EXPECT_EQ(pass->result.tombstones_written, 1);
    EXPECT_EQ(pass->result.tombstones_cleared, 1);
    // The two rows are "a/b" and "a/b/f.txt". The file "new.txt" moved too but had no row, so it
    // does not add to the count.
    EXPECT_EQ(pass->result.subtree_tracking_rows_removed, 2);
    EXPECT_EQ(pass->result.local_tree_trash_ops, 1);
    EXPECT_EQ(pass->result.tree_directories, 1);
    EXPECT_EQ(pass->result.tree_failures, 0);
    // The tree counts as one deletion, however many rows went with it.
    EXPECT_EQ(state.deletions, 1);
}

TEST_F(VaultSyncLocalTrashTest, AFolderAlreadyGoneClearsItsStateWithoutCountingAMove)
{
    mkdir(QStringLiteral("d"));
    const DesktopVaultSyncItem folder = track(QStringLiteral("d"), QStringLiteral("obj-d"), true);
    begin();
    // Removed after the scan, so the stage was told of a folder that it can no longer find.
    ASSERT_TRUE(QDir(local(QStringLiteral("d"))).removeRecursively());
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    EXPECT_FALSE(stored_row(QStringLiteral("d")).has_value());
    // Clearing the record and counting the deletion do not depend on a move, whereas the trash
    // counters below count real moves and stay at zero.
    EXPECT_EQ(pass->result.tombstones_cleared, 1);
    EXPECT_EQ(pass->result.local_tree_trash_ops, 0);
    EXPECT_EQ(pass->result.tree_directories, 0);
    EXPECT_EQ(state.deletions, 1);
}

// A file that took the name of a folder the vault deleted is a new item: the folder is gone
// already, its state is cleared, and the file stays where it is, untracked, for an upload.
TEST_F(VaultSyncLocalTrashTest, AFileInTheDeletedFolderPlaceStaysAndTheFolderStateClears)
{
    write(QStringLiteral("d/g.txt"), "old");
    const DesktopVaultSyncItem folder = track(QStringLiteral("d"), QStringLiteral("obj-d"), true);
    track(QStringLiteral("d/g.txt"), QStringLiteral("obj-g"));
    // The swap happens before begin(), so the scan itself sees a file at "d". In the next test the
    // folder is replaced after the scan, and there the outcome is a failure.
    ASSERT_TRUE(QDir(local(QStringLiteral("d"))).removeRecursively());
    write(QStringLiteral("d"), "a file now");
    begin();
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    EXPECT_EQ(reasons(), std::vector<QString> {});
    EXPECT_EQ(read(local(QStringLiteral("d"))), QByteArray("a file now"));
    EXPECT_FALSE(exists(trash(QStringLiteral("d"))));
    EXPECT_FALSE(stored_row(QStringLiteral("d")).has_value());
    // The child's row goes as well: its path now runs through a plain file, so nothing can exist
    // there.
    EXPECT_FALSE(stored_row(QStringLiteral("d/g.txt")).has_value());
    EXPECT_EQ(pass->result.tombstones_cleared, 1);
    EXPECT_EQ(pass->result.local_tree_trash_ops, 0);
    EXPECT_EQ(state.deletions, 1);
}

// A folder that is no longer the scanned one keeps its deletion recorded for a later pass,
// and that pass does not count the record again.
TEST_F(VaultSyncLocalTrashTest, AReplacedFolderStaysAndItsDeletionIsRetained)
{
    write(QStringLiteral("d/f.txt"), "old");
    const DesktopVaultSyncItem folder = track(QStringLiteral("d"), QStringLiteral("obj-d"), true);
    begin();
    // Renaming keeps the old folder on disk, so the new "d" cannot be given the same inode number,
    // as might happen after a delete.
    ASSERT_EQ(::rename(QFile::encodeName(local(QStringLiteral("d"))).constData(),
                  QFile::encodeName(local(QStringLiteral("d.old"))).constData()),
        0);
    write(QStringLiteral("d/new.txt"), "new work");
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    EXPECT_EQ(reasons(), std::vector<QString> { QStringLiteral("trash-local-tree-failed") });
    EXPECT_EQ(read(local(QStringLiteral("d/new.txt"))), QByteArray("new work"));
    EXPECT_FALSE(exists(trash(QStringLiteral("d"))));
    EXPECT_EQ(pass->result.tree_failures, 1);
    // Written and retained are both 1: the record went in before the move was tried, and it stays
    // because nothing was moved.
    EXPECT_EQ(pass->result.tombstones_written, 1);
    EXPECT_EQ(pass->result.tombstones_retained, 1);
    // The record sits under the folder's own path, so the same lookup that finds a live row finds
    // it; the deleted flag tells the two apart.
    const auto tombstone = stored_row(QStringLiteral("d"));
    ASSERT_TRUE(tombstone.has_value());
    EXPECT_TRUE(tombstone->deleted);
    EXPECT_EQ(tombstone->local_fingerprint, QStringLiteral("dir"));

    // The next pass starts with the deletion pending and does not write it again.
    next_pass();
    // The same action now succeeds on the folder that was refused before, because next_pass() has
    // taken it in as the current "d". Nothing is written since the record is already there, and
    // one is cleared.
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    EXPECT_EQ(pass->result.tombstones_written, 0);
    EXPECT_EQ(pass->result.tombstones_cleared, 1);
    EXPECT_EQ(
        read(trash(QStringLiteral("d")) + QStringLiteral("/new.txt")), QByteArray("new work"));
}

TEST_F(VaultSyncLocalTrashTest, AFolderTheScanNeverSawOrARootReplacedIsNotMoved)
{
    struct Case
    {
        const char *name;
        bool replace_root;
    };
    // In the first case "d" does not exist until after begin(), so the scan has no entry for it.
    // In the second it was scanned, but under a root directory that has since been swapped.
    for (const Case c : { Case { "unseen folder", false }, Case { "root replaced", true } }) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        const DesktopVaultSyncItem folder
            = track(QStringLiteral("d"), QStringLiteral("obj-d"), true, false);
        if (c.replace_root)
            mkdir(QStringLiteral("d"));
        begin();
        if (c.replace_root) {
            // Moves the scanned root away. The mkdir() below then builds a new directory at the
            // same path, so the paths still match while the root behind them is another one.
            ASSERT_EQ(::rename(QFile::encodeName(root_path).constData(),
                          QFile::encodeName(root_path + QStringLiteral(".moved")).constData()),
                0);
        }
        mkdir(QStringLiteral("d"));
        write(QStringLiteral("d/mine.txt"), "mine");
        ASSERT_FALSE(
            apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                .has_value());
        // A folder that was not scanned is treated as the user's own work, hence the changed-local
        // reason and not the one for a failed move.
        EXPECT_EQ(
            reasons(), std::vector<QString> { QStringLiteral("remote-deleted-local-changed") });
        EXPECT_EQ(read(local(QStringLiteral("d/mine.txt"))), QByteArray("mine"));
        EXPECT_EQ(pass->result.tree_failures, 1);
        // The vault's deletion stays on record although the folder was left alone.
        EXPECT_EQ(pass->result.tombstones_retained, 1);
    }
}

TEST_F(VaultSyncLocalTrashTest, AFolderWithoutAnObjectIdIsIncompleteState)
{
    mkdir(QStringLiteral("d"));
    // The id is two blanks, not an empty string, so the stage has to trim before it decides that
    // the id is missing.
    DesktopVaultSyncItem folder = track(QStringLiteral("d"), QStringLiteral("  "), true);
    begin();
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    ASSERT_EQ(reasons(), std::vector<QString> { QStringLiteral("trash-local-tree-failed") });
    EXPECT_EQ(
        pass->result.conditions[0].message, QStringLiteral("Folder deletion state is incomplete."));
    // The incomplete state is found before the move, so the folder is still in place.
    EXPECT_TRUE(QFileInfo(local(QStringLiteral("d"))).isDir());
    EXPECT_EQ(pass->result.tree_failures, 1);
}

} // namespace vault_sync_apply_local_trash_test

namespace vault_sync_apply_store_failure_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncApplyTest;

using VaultSyncApplyStoreFailureTest = VaultSyncApplyTest;

// A write that must come first fails the pass before anything moves; a write that comes after
// a move fails it with the item already safe in the Sync Trash and its record kept.
TEST_F(VaultSyncApplyStoreFailureTest, AStoreThatRefusesAWriteFailsThePassAndLosesNothing)
{
    // One row of the table names the write to refuse, builds the action that makes it, and says
    // where the content must be found afterwards.
    struct Case
    {
        const char *name;
        const char *table;
        // Tombstones and live rows share the table "vault_sync_items", so the operation picks the
        // step: INSERT stops the record before the move, DELETE stops the row removal after it.
        const char *operation;
        // The stage's action over "d" (a folder holding f.txt) or "f.txt".
        std::function<Action(VaultSyncApplyTest &)> make;
        // Where the item's content is afterwards.
        std::function<QString(VaultSyncApplyTest &)> content_at;
    };
    // The first two cases fail ahead of the move and find the content at its local path. The last
    // two fail behind it and find the content in the trash.
    const Case cases[] = {
        { "replacement intent", "vault_sync_mutation_intents", "INSERT",
            [](VaultSyncApplyTest &t) {
                Action a = t.download(QStringLiteral("f.txt"), QStringLiteral("obj-f"), true);
                // The download replaces a local file, so the action also carries that file's
                // current row.
                a.tracking_item = *t.stored_row(QStringLiteral("f.txt"));
                return a;
            },
            [](VaultSyncApplyTest &t) { return t.local(QStringLiteral("f.txt")); } },
        { "folder tombstone", "vault_sync_items", "INSERT",
            [](VaultSyncApplyTest &t) {
                return t.trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"),
                    *t.stored_row(QStringLiteral("d")));
            },
            [](VaultSyncApplyTest &t) { return t.local(QStringLiteral("d/f.txt")); } },
        { "file row removal", "vault_sync_items", "DELETE",
            [](VaultSyncApplyTest &t) {
                return t.trash_action(ActionKind::TrashLocalFile, QStringLiteral("f.txt"),
                    *t.stored_row(QStringLiteral("f.txt")));
            },
            [](VaultSyncApplyTest &t) { return t.trash(QStringLiteral("f.txt")); } },
        { "subtree rows removal", "vault_sync_items", "DELETE",
            [](VaultSyncApplyTest &t) {
                return t.trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"),
                    *t.stored_row(QStringLiteral("d")));
            },
            [](VaultSyncApplyTest &t) {
                return t.trash(QStringLiteral("d")) + QStringLiteral("/f.txt");
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        // Both files hold the same text, so one content check below serves every case.
        write(QStringLiteral("f.txt"), "file");
        write(QStringLiteral("d/f.txt"), "file");
        track(QStringLiteral("f.txt"), QStringLiteral("obj-f"));
        track(QStringLiteral("d"), QStringLiteral("obj-d"), true);
        begin();
        // The action is built before the refusal is set, and the rows are tracked earlier still.
        // The refused write is then one of the stage's own and not part of the setup.
        const Action stage = c.make(*this);
        refuse_writes(QString::fromLatin1(c.table), QString::fromLatin1(c.operation));
        const VaultSyncPhaseExit exit = apply({ stage });
        ASSERT_TRUE(exit.has_value());
        // Neither ok nor cancelled: a store error must not look like a stop that was asked for.
        EXPECT_FALSE(exit->ok);
        EXPECT_FALSE(exit->cancelled);
        EXPECT_FALSE(exit->message.trimmed().isEmpty());
        EXPECT_EQ(read(c.content_at(*this)), QByteArray("file"));
        // No download may leave a failed pass. This matters most in the first case, where the
        // replaced file has no recorded intent.
        EXPECT_TRUE(exit->download_specs.isEmpty());
        EXPECT_TRUE(stored_row(stage.relative_path).has_value())
            << "the record stays for the next pass";
    }
}

} // namespace vault_sync_apply_store_failure_test
