/*
 * Runs planned local relocations, and the crash recovery around them, against a real folder and
 * state database. A test writes and tracks files, builds an action from what is on disk, starts a
 * pass with begin() and then applies the action, often after changing the disk, the plan or the
 * context in between. The action must therefore be built before the change, since it records the
 * identity and digests that the pass later checks. Refusals must leave files, rows and intents as
 * they were, while a failure at the rename itself leaves a prepared intent. The kill tests run the
 * same steps in a child process and let a later pass work from what the child left behind.
 */
#include "vault_sync_apply_test_support.h"

#include "desktop_agent/runtime_core/desktop_agent_test_crash_point.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace vault_sync_apply_remote_relocation_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncApplyTest;

// Builds relocation actions as a plan would hold them, and checks the common outcome of a refusal.
class VaultSyncRemoteRelocationTest : public VaultSyncApplyTest
{
public:
    // The rename script is set through a free function and so outlives the fixture; left in place,
    // it would act on the renames of the next test.
    void TearDown() override { set_vault_sync_native_rename_script_for_tests({}); }

    // The file or folder tracked at `from`, moved in the vault to `to`.
    Action relocation(const QString &from, const QString &to, const QString &object_id, bool folder)
    {
        // The action is keyed by the destination, and the old place travels in the source fields
        // and local_path. The tests for unsafe endpoints alter one side of these to make them
        // disagree.
        Action a = action(ActionKind::RelocateLocal, to);
        a.source_relative_path = from;
        a.source_local_relative_path = from;
        a.local_path = local(from);
        a.target_local_path = local(to);
        a.object_id = object_id;
        a.is_folder = folder;
        // Despite the field's name this is the identity of the file or folder at `from`, read now.
        // The source must exist before this is called, and a later replacement at the same path no
        // longer matches.
        a.destination_native_identity = identity(from);
        a.remote_item.object_id = object_id;
        a.remote_item.parent_object_id = QStringLiteral("new-parent");
        a.remote_item.object_kind = folder ? QStringLiteral("folder") : QStringLiteral("file");
        // Version 2 and generation 3 are the values that the row and the intent are expected to
        // carry after the move.
        a.remote_item.object_version = 2;
        a.remote_item.metadata_generation = 3;
        // Without a row the tracking item stays default, so track() has to run before the action
        // is built.
        if (const auto row = stored_row(from))
            a.tracking_item = *row;
        return a;
    }
    Action file_relocation(const QString &from, const QString &to)
    {
        // The digest is taken from the bytes on disk at this moment, so a write after this call
        // makes the plan stale. It is forced to upper case here but left as the helper gives it in
        // the folder manifest, and both forms must be accepted.
        Action a = relocation(from, to, QStringLiteral("obj-f"), false);
        a.content_sha256 = sha256(read(local(from))).toUpper();
        return a;
    }
    // A folder "old" holding f.txt and sub/g.txt, all tracked; the manifest from the disk.
    Action folder_relocation()
    {
        // The files are written before they are tracked, and tracked before the action reads their
        // rows.
        write(QStringLiteral("old/f.txt"), "f");
        write(QStringLiteral("old/sub/g.txt"), "g");
        track(QStringLiteral("old"), QStringLiteral("obj-old"), true);
        track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
        track(QStringLiteral("old/sub"), QStringLiteral("obj-sub"), true);
        track(QStringLiteral("old/sub/g.txt"), QStringLiteral("obj-g"));
        Action a = relocation(
            QStringLiteral("old"), QStringLiteral("moved"), QStringLiteral("obj-old"), true);
        // The manifest holds files alone, keyed by their old root-relative paths: old/f.txt and
        // old/sub/g.txt, with no entry for the folder old/sub.
        for (const char *file : { "old/f.txt", "old/sub/g.txt" })
            a.folder_content_hashes.insert(
                QString::fromLatin1(file), sha256(read(local(QString::fromLatin1(file)))));
        return a;
    }
    // A null message stands for any sentence of the callee.
    void expect_not_moved(const QString &from, const char *message)
    {
        // A failed assertion leaves just this helper, not the calling test, but it does keep
        // conditions[0] from being read when there is no condition.
        ASSERT_EQ(
            reasons(), std::vector<QString> { QStringLiteral("remote-relocation-local-changed") });
        if (message)
            EXPECT_EQ(pass->result.conditions[0].message, QString::fromUtf8(message));
        else
            EXPECT_FALSE(pass->result.conditions[0].message.trimmed().isEmpty());
        EXPECT_TRUE(exists(local(from)));
        EXPECT_TRUE(intents().empty());
        // A refusal ends the loop and asks for a new plan, because the actions after it may rest
        // on the move that did not happen.
        EXPECT_TRUE(state.stop_after_action);
        EXPECT_TRUE(state.replan_needed);
        EXPECT_EQ(state.skipped, 1);
        EXPECT_TRUE(stored_row(from).has_value());
    }
};

TEST_F(VaultSyncRemoteRelocationTest, AVerifiedFileFollowsTheVaultAndItsRowMovesWithIt)
{
    write(QStringLiteral("old/f.txt"), "content");
    track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
    // Taken before the move for the comparison below: a rename keeps the identity, whereas copying
    // and deleting would give a new one.
    const QString scanned = identity(QStringLiteral("old/f.txt"));
    begin();
    Action moved = file_relocation(QStringLiteral("old/f.txt"), QStringLiteral("new/deeper/f.txt"));
    // An unrelated action behind the move; that its folder gets made proves that a successful
    // relocation does not stop the loop.
    Action later = action(ActionKind::CreateLocalDirectory, QStringLiteral("after"));
    ASSERT_FALSE(apply({ moved, later }).has_value());
    EXPECT_TRUE(pass->result.conditions.empty());
    EXPECT_FALSE(exists(local(QStringLiteral("old/f.txt"))));
    EXPECT_EQ(read(local(QStringLiteral("new/deeper/f.txt"))), QByteArray("content"));
    EXPECT_EQ(identity(QStringLiteral("new/deeper/f.txt")), scanned);
    EXPECT_TRUE(intents().empty()) << "retired with the tracking change";
    EXPECT_FALSE(stored_row(QStringLiteral("old/f.txt")).has_value());
    const auto row = stored_row(QStringLiteral("new/deeper/f.txt"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->parent_object_id, QStringLiteral("new-parent"));
    EXPECT_EQ(row->metadata_generation, 3);
    EXPECT_EQ(row->object_version, 2);
    EXPECT_EQ(row->local_native_identity, scanned);
    // Our own move changed the file's change time: the row keeps the one it left.
    EXPECT_NE(row->local_change_stamp, 0);
    EXPECT_EQ(row->local_change_stamp, vault_sync_regular_file_change_stamp(local(QStringLiteral("new/deeper/f.txt"))));
    // The new parent folder did not exist at the scan, so the move itself has to add it to the
    // watched directories.
    EXPECT_TRUE(pass->watch_directories.contains(local(QStringLiteral("new/deeper"))));
    EXPECT_FALSE(state.stop_after_action) << "the loop goes on";
    EXPECT_TRUE(QFileInfo(local(QStringLiteral("after"))).isDir());
}

// A file whose change time moved since its row (written over in place, say) follows the vault
// with the row's time, so the next pass still compares it.
TEST_F(VaultSyncRemoteRelocationTest, AFileRewrittenBeforeItsMoveKeepsItsRowsChangeTime)
{
    write(QStringLiteral("old/f.txt"), "content");
    DesktopVaultSyncItem tracked = track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"), false, false);
    // One below the time on disk makes the row look older than the file. If the disk says 1000,
    // the row says 999, and it must still say 999 after the move.
    tracked.local_change_stamp = vault_sync_regular_file_change_stamp(local(QStringLiteral("old/f.txt"))) - 1;
    QString error;
    ASSERT_TRUE(store->save_vault_sync_item(tracked, &error)) << error.toStdString();
    begin();
    // The action is built after the save, so its tracking item carries the altered time and not
    // the one that track() stored first.
    ASSERT_FALSE(apply({ file_relocation(QStringLiteral("old/f.txt"), QStringLiteral("new/f.txt")) }).has_value());
    const auto row = stored_row(QStringLiteral("new/f.txt"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->local_change_stamp, tracked.local_change_stamp);
}

// Each check refuses before anything moves or any intent is written.
TEST_F(VaultSyncRemoteRelocationTest, AFileRelocationIsRefusedWhenAnyCheckFails)
{
    // `change` gets both the fixture and the planned action, so a case can alter the disk, the
    // context or the plan.
    struct Case
    {
        const char *name;
        std::function<void(VaultSyncRemoteRelocationTest &, Action &)> change;
        const char *message;
    };
    const Case cases[] = {
        { "no digest",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // A blank is not empty, yet it has to count as no digest.
                a.content_sha256 = QStringLiteral(" ");
            },
            "The remote relocation file digest is unavailable." },
        { "two manifest rows",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // The first row matches the file and its digest is right, but a single file may
                // not come with a manifest of two rows.
                a.folder_content_hashes.insert(QStringLiteral("old/f.txt"), a.content_sha256);
                a.folder_content_hashes.insert(QStringLiteral("old/other.txt"), a.content_sha256);
            },
            "The remote relocation file digest is unavailable." },
        { "other digest",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // Well formed at 64 characters, so it passes as a digest and fails just on
                // comparison with the file's content.
                a.content_sha256 = QString(64, QLatin1Char('0'));
            },
            "A remote relocation file changed after it was scanned." },
        // The hash's own sentence: the read lock saw the file differ from the scan.
        { "content changed",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // The new text has the same seven bytes in length, so the size alone would not
                // give the change away.
                t.write(QStringLiteral("old/f.txt"), "CONTENT");
            },
            nullptr },
        { "transfer at the destination",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // Only noted on the fixture here; the loop below adds it to the context's active
                // transfers.
                t.pass_context_active = QStringLiteral("new/f.txt");
            },
            "A transfer is active for the remote relocation path." },
        // The folder layer's own sentence: it never creates or moves through a link.
        { "destination parent is a link",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // The link leads to an existing folder outside the root, so following it would
                // work and put the file there. The loop checks that nothing arrived.
                ASSERT_EQ(::symlink(QFile::encodeName(t.outside_path).constData(),
                              QFile::encodeName(t.local(QStringLiteral("new"))).constData()),
                    0);
            },
            nullptr },
        { "destination appeared",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                t.write(QStringLiteral("new/f.txt"), "theirs");
            },
            "The remote relocation source or destination changed after scanning." },
        { "source replaced",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // Written first, so the new file cannot take the old one's inode.
                t.write(QStringLiteral("old/f2.txt"), "content");
                // The replacement holds the same bytes, so the digest still matches and the
                // identity alone tells the two files apart.
                ASSERT_EQ(
                    ::rename(QFile::encodeName(t.local(QStringLiteral("old/f2.txt"))).constData(),
                        QFile::encodeName(t.local(QStringLiteral("old/f.txt"))).constData()),
                    0);
            },
            "The remote relocation source or destination changed after scanning." },
        { "source is a link",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // The link's target does not exist, so the check on the old path in
                // expect_not_moved has to see the link itself and not what it points to.
                ASSERT_TRUE(QFile::remove(t.local(QStringLiteral("old/f.txt"))));
                ASSERT_EQ(::symlink("x",
                              QFile::encodeName(t.local(QStringLiteral("old/f.txt"))).constData()),
                    0);
            },
            "The remote relocation source or destination changed after scanning." },
        { "destination outside the root",
            [](VaultSyncRemoteRelocationTest &t, Action &a) {
                // The relative and the absolute path are changed together, so the refusal comes
                // from where they point and not from a mismatch between them.
                a.local_relative_path = QStringLiteral("../outside/f.txt");
                a.target_local_path = t.outside_path + QStringLiteral("/f.txt");
            },
            "The remote relocation endpoints are no longer safe." },
        { "destination in the control folder",
            [](VaultSyncRemoteRelocationTest &t, Action &a) {
                // This path lies inside the root, but the sync's own folder is no place for a
                // user's file.
                a.local_relative_path = QStringLiteral(".vorlenfile-sync/f.txt");
                a.target_local_path = t.local(QStringLiteral(".vorlenfile-sync/f.txt"));
            },
            "The remote relocation endpoints are no longer safe." },
        { "path not the planned one",
            [](VaultSyncRemoteRelocationTest &t, Action &a) {
                // The source's relative path still says old/f.txt, so the two descriptions of the
                // source disagree.
                a.local_path = t.local(QStringLiteral("old/other.txt"));
            },
            "The remote relocation endpoints are no longer safe." },
        { "unreadable identity",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // An identity that cannot be read must refuse the move, not switch the comparison
                // off.
                a.destination_native_identity = QStringLiteral("v1:zz");
            },
            "The remote relocation endpoints are no longer safe." },
        { "carried into a new root",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                t.carry_into_new_root(QStringLiteral("old/f.txt"));
            },
            "The remote relocation endpoints are no longer safe." },
        { "engine moved on",
            [](VaultSyncRemoteRelocationTest &t, Action &) { t.generation_current = false; },
            "The remote relocation endpoints are no longer safe." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh setup named after it, with spaces turned into underscores: "no
        // digest" becomes "no_digest". Names must stay distinct.
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        pass_context_active.clear();
        generation_current = true;
        write(QStringLiteral("old/f.txt"), "content");
        track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
        Action moved = file_relocation(QStringLiteral("old/f.txt"), QStringLiteral("new/f.txt"));
        // The callback accepts generation 5 alone and reads the flag when it is called, so a case
        // can make the pass stale after it has begun.
        context.context_generation = 5;
        context.context_generation_is_current
            = [this](std::uint64_t g) { return generation_current && g == 5; };
        begin();
        // The pass reads the context when it checks, so each change lands after the scan.
        c.change(*this, moved);
        if (!pass_context_active.isEmpty())
            context.active_transfer_paths.insert(pass_context_active);
        // Must not be carried out: its folder would show that the loop went on past a refused
        // move.
        Action later = action(ActionKind::CreateLocalDirectory, QStringLiteral("after"));
        ASSERT_FALSE(apply({ moved, later }).has_value());
        expect_not_moved(QStringLiteral("old/f.txt"), c.message);
        EXPECT_FALSE(exists(local(QStringLiteral("after")))) << "the loop stops after the action";
        EXPECT_FALSE(exists(outside_path + QStringLiteral("/f.txt")));
        EXPECT_FALSE(exists(local(QStringLiteral(".vorlenfile-sync/f.txt"))));
    }
}

TEST_F(VaultSyncRemoteRelocationTest, ADestinationTakenAtTheMoveLeavesTheSourceAndThePreparedIntent)
{
    write(QStringLiteral("old/f.txt"), "content");
    track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
    begin();
    // The hook creates the rival file at the rename itself, after the checks have found the
    // destination free. This is the gap that no earlier check can close, so the rename must refuse
    // to overwrite.
    set_vault_sync_native_rename_script_for_tests({ [this](const VaultSyncNativeRenameCall &) {
                                                       write(QStringLiteral("new/f.txt"), "theirs");
                                                       return 0;
                                                   },
        {} });
    ASSERT_FALSE(
        apply({ file_relocation(QStringLiteral("old/f.txt"), QStringLiteral("new/f.txt")) })
            .has_value());
    EXPECT_EQ(
        reasons(), std::vector<QString> { QStringLiteral("remote-relocation-destination-exists") });
    // Both contents survive: neither file was overwritten or lost.
    EXPECT_EQ(read(local(QStringLiteral("old/f.txt"))), QByteArray("content"));
    EXPECT_EQ(read(local(QStringLiteral("new/f.txt"))), QByteArray("theirs"));
    // Here the intent was already written when the rename failed, unlike the refusals above. It
    // stays prepared, with both paths in it, so that a later pass can work out where the file is.
    ASSERT_EQ(intents().size(), 1u);
    const DesktopVaultSyncMutationIntent intent = intents()[0];
    EXPECT_EQ(intent.mutation_kind, QStringLiteral("remote_relocation"));
    EXPECT_EQ(intent.mutation_state, QStringLiteral("prepared"));
    EXPECT_EQ(intent.object_id, QStringLiteral("obj-f"));
    EXPECT_EQ(intent.source_relative_path, QStringLiteral("old/f.txt"));
    EXPECT_EQ(intent.destination_local_relative_path, QStringLiteral("new/f.txt"));
    EXPECT_EQ(intent.expected_parent_object_id, QStringLiteral("new-parent"));
    // Copied from the remote item that relocation() fills in, so recovery can finish the row
    // without the plan.
    EXPECT_EQ(intent.expected_metadata_generation, 3);
    EXPECT_EQ(intent.request_payload_version, 0);
    EXPECT_TRUE(state.stop_after_action);
    EXPECT_TRUE(state.replan_needed);
}

TEST_F(VaultSyncRemoteRelocationTest, AVerifiedFolderMovesWholeAndLaterUploadsFindItsNewPath)
{
    Action moved = folder_relocation();
    begin();
    // The map goes from folder path to object id. After the move, old and old/sub must be found as
    // moved and moved/sub, while older merely begins with the same letters and must keep its key.
    pass->remote_folder_ids.insert(QStringLiteral("old"), QStringLiteral("obj-old"));
    pass->remote_folder_ids.insert(QStringLiteral("old/sub"), QStringLiteral("obj-sub"));
    pass->remote_folder_ids.insert(QStringLiteral("older"), QStringLiteral("obj-older"));
    write(QStringLiteral("moved-upload.txt"), "u");
    // Its parent path has no entry in the map until the move has renamed old/sub, so the upload
    // gets obj-sub only if the map is updated within the same loop.
    Action upload = action(ActionKind::Upload, QStringLiteral("moved/sub/u.txt"));
    upload.parent_relative_path = QStringLiteral("moved/sub");
    ASSERT_FALSE(apply({ moved, upload }).has_value());
    EXPECT_TRUE(pass->result.conditions.empty());
    EXPECT_EQ(read(local(QStringLiteral("moved/sub/g.txt"))), QByteArray("g"));
    EXPECT_FALSE(exists(local(QStringLiteral("old"))));
    ASSERT_EQ(pass->result.upload_specs.size(), 1);
    EXPECT_EQ(pass->result.upload_specs[0].parent_object_id, QStringLiteral("obj-sub"));
    EXPECT_EQ(pass->remote_folder_ids.value(QStringLiteral("moved")), QStringLiteral("obj-old"));
    EXPECT_FALSE(pass->remote_folder_ids.contains(QStringLiteral("old/sub")));
    EXPECT_EQ(pass->remote_folder_ids.value(QStringLiteral("older")), QStringLiteral("obj-older"));
    // The folder's own row and the rows below it change path together; one left behind would look
    // like a local deletion at its old path.
    for (const char *path : { "moved", "moved/f.txt", "moved/sub", "moved/sub/g.txt" })
        EXPECT_TRUE(stored_row(QString::fromLatin1(path)).has_value()) << path;
    for (const char *path : { "old", "old/f.txt", "old/sub", "old/sub/g.txt" })
        EXPECT_FALSE(stored_row(QString::fromLatin1(path)).has_value()) << path;
    EXPECT_TRUE(intents().empty());
}

// Whatever the scan did not see inside the folder keeps it where it is.
TEST_F(VaultSyncRemoteRelocationTest, AFolderRelocationIsRefusedWhenItsContentChanged)
{
    struct Case
    {
        const char *name;
        std::function<void(VaultSyncRemoteRelocationTest &, Action &)> change;
        const char *message;
    };
    const Case cases[] = {
        { "file added",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                t.write(QStringLiteral("old/sub/new.txt"), "new");
            },
            "The remote relocation folder changed after it was scanned." },
        { "hidden file added",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // Hidden names count too: a folder move would carry the file along unseen.
                t.write(QStringLiteral("old/.hidden"), "h");
            },
            "The remote relocation folder changed after it was scanned." },
        { "link added",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // The link stays within the folder and points at a tracked file, but it was not in
                // the scan and so still blocks the move.
                ASSERT_EQ(::symlink("f.txt",
                              QFile::encodeName(t.local(QStringLiteral("old/link"))).constData()),
                    0);
            },
            "The remote relocation folder changed after it was scanned." },
        { "inner folder replaced",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // Moving the old folder out instead of deleting it keeps its inode in use, so the
                // new one cannot get the same identity. Path and bytes are the same as before,
                // which leaves identity as the difference.
                ASSERT_EQ(
                    ::rename(QFile::encodeName(t.local(QStringLiteral("old/sub"))).constData(),
                        QFile::encodeName(t.outside_path + QStringLiteral("/sub")).constData()),
                    0);
                t.write(QStringLiteral("old/sub/g.txt"), "g");
            },
            "A remote relocation file changed after it was scanned." },
        { "manifest misses a file",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // Two files on disk against one manifest row: a file without a digest cannot be
                // verified, so the whole folder stays.
                a.folder_content_hashes.remove(QStringLiteral("old/sub/g.txt"));
            },
            "The remote relocation folder file manifest changed after it was scanned." },
        { "manifest row outside the folder",
            [](VaultSyncRemoteRelocationTest &, Action &a) {
                // Both real files still have their rows. The extra one names a path outside old
                // and is refused as a changed file, not as a manifest mismatch.
                a.folder_content_hashes.insert(
                    QStringLiteral("elsewhere.txt"), QString(64, QLatin1Char('a')));
            },
            "A remote relocation file changed after it was scanned." },
        { "transfer below the source",
            [](VaultSyncRemoteRelocationTest &t, Action &) {
                // The transfer is on a file two levels down, so the check has to cover paths below
                // the source and not just the source itself.
                t.pass_context_active = QStringLiteral("old/sub/g.txt");
            },
            "A transfer is active for the remote relocation path." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        pass_context_active.clear();
        Action moved = folder_relocation();
        // The order is chosen by the case's name: a transfer is put in the context before begin(),
        // while other changes come after it. A new case that sets pass_context_active needs a name
        // starting with "transfer", or its path never reaches the context.
        if (QString::fromLatin1(c.name).startsWith(QLatin1String("transfer"))) {
            c.change(*this, moved);
            context.active_transfer_paths.insert(pass_context_active);
            begin();
        } else {
            begin();
            c.change(*this, moved);
        }
        ASSERT_FALSE(apply({ moved }).has_value());
        expect_not_moved(QStringLiteral("old"), c.message);
        EXPECT_FALSE(exists(local(QStringLiteral("moved"))));
    }
}

// ---- kills at the crash points: the next pass finds everything and finishes or keeps it ----

class VaultSyncApplyKillTest : public VaultSyncRemoteRelocationTest
{
public:
    // Runs the plan in a child that the seam kills at `point`; this process then looks at what
    // the child left on disk and in the database.
    void apply_killed_at(const char *point, const QList<Action> &actions)
    {
        // The fast style forks without running the test again, so the child starts with the
        // fixture and pass already prepared. Changes it makes in memory are lost to this process;
        // its files and database writes remain.
        GTEST_FLAG_SET(death_test_style, "fast");
        // The exit with 0 is for a point that was never reached: the child then ends normally and
        // the expectation of SIGKILL fails.
        EXPECT_EXIT(
            {
                ::setenv("VF_TEST_CRASH_POINT", point, 1);
                agent_detail::arm_agent_test_crash_point();
                (void)apply(actions);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
    }
};

TEST_F(VaultSyncApplyKillTest, TheNewPointsAreKnownToTheSeam)
{
    // The names are plain strings shared with the kill tests below, so a point renamed in one
    // place is reported here by name.
    for (const char *point : { "vault_sync.replacement.preserved", "vault_sync.tree_trash.moved",
             "vault_sync.remote_relocation.renamed" })
        EXPECT_TRUE(agent_detail::agent_test_crash_point_is_known(QString::fromLatin1(point)))
            << point;
}

TEST_F(VaultSyncApplyKillTest, AKillAfterTheLocalRelocationIsFinishedByTheNextPass)
{
    write(QStringLiteral("old/f.txt"), "content");
    track(QStringLiteral("old/f.txt"), QStringLiteral("obj-f"));
    begin();
    apply_killed_at("vault_sync.remote_relocation.renamed",
        { file_relocation(QStringLiteral("old/f.txt"), QStringLiteral("new/f.txt")) });
    EXPECT_EQ(read(local(QStringLiteral("new/f.txt"))), QByteArray("content"));
    // The kill fell between the rename and the tracking change: the file is at its new path while
    // the row still names the old one, and the prepared intent is what links them.
    ASSERT_EQ(intents().size(), 1u);
    EXPECT_EQ(intents()[0].mutation_state, QStringLiteral("prepared"));
    EXPECT_TRUE(stored_row(QStringLiteral("old/f.txt")).has_value());

    // Builds the next pass by hand up to recovery. The tracked rows and the scan must be in place
    // first, since recovery compares the intent with both.
    pass = std::make_unique<VaultSyncPass>(context, progress);
    pass->store = std::make_unique<SqliteDesktopStateStore>(context.state_database_path);
    ASSERT_TRUE(pass->store->open());
    const std::vector<DesktopVaultSyncItem> rows = pass->store->vault_sync_items(
        QString::fromLatin1(vorlen::desktop::vault_sync::testing::kApplyRoot));
    pass->tracked_items = VaultSyncTrackedTable(rows.cbegin(), rows.cend());
    ASSERT_FALSE(vault_sync_scan_local_folder(*pass).has_value());
    const VaultSyncPhaseExit settled = vault_sync_recover_mutation_intents(*pass);
    // Recovery that settled something ends the pass early, successfully and with a replan, because
    // the rows loaded above are now out of date.
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(settled->ok) << settled->message.toStdString();
    EXPECT_TRUE(settled->replan_requested);
    EXPECT_TRUE(intents().empty());
    EXPECT_FALSE(stored_row(QStringLiteral("old/f.txt")).has_value());
    EXPECT_TRUE(stored_row(QStringLiteral("new/f.txt")).has_value());
}

TEST_F(VaultSyncApplyKillTest, AKillAfterTheReplacedFileWasSetAsideKeepsItAndItsIntent)
{
    write(QStringLiteral("doc.txt"), "local edit");
    const DesktopVaultSyncItem row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
    begin();
    Action get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
    get.tracking_item = row;
    apply_killed_at("vault_sync.replacement.preserved", { get });
    // The kill fell after the old file was set aside and before its replacement arrived, so the
    // path is empty and the trash holds the one copy of the local edit.
    EXPECT_FALSE(exists(local(QStringLiteral("doc.txt"))));
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt"))), QByteArray("local edit"));
    ASSERT_EQ(intents().size(), 1u);
    // The id is made of the kind, the root and the object, so a later pass can find the same
    // replacement again without any memory of this one.
    EXPECT_EQ(intents()[0].intent_id, QStringLiteral("download_replacement:root-1:obj-d"));

    // The next pass keeps the replacement outstanding, so its download is queued as one.
    begin();
    EXPECT_TRUE(pass->download_replacement_object_ids.contains(QStringLiteral("obj-d")));
    state = VaultSyncApplyState {};
    // This download is planned without the replacement flag, since no local file is left to
    // replace. The spec must still say that it replaces one, and that comes from the outstanding
    // intent.
    ASSERT_FALSE(
        apply({ download(QStringLiteral("doc.txt"), QStringLiteral("obj-d")) }).has_value());
    ASSERT_EQ(pass->result.download_specs.size(), 1);
    EXPECT_TRUE(pass->result.download_specs[0].replaces_local_file);
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt"))), QByteArray("local edit"));
}

TEST_F(VaultSyncApplyKillTest, AKillAfterATreeMovedLeavesItsDeletionForTheNextPass)
{
    write(QStringLiteral("d/f.txt"), "f");
    const DesktopVaultSyncItem folder = track(QStringLiteral("d"), QStringLiteral("obj-d"), true);
    track(QStringLiteral("d/f.txt"), QStringLiteral("obj-f"));
    begin();
    apply_killed_at("vault_sync.tree_trash.moved",
        { trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) });
    EXPECT_EQ(read(trash(QStringLiteral("d")) + QStringLiteral("/f.txt")), QByteArray("f"));
    // The folder's row was marked deleted before the move and the child's row was left alone, so
    // the database already tells that this deletion was begun.
    const auto tombstone = stored_row(QStringLiteral("d"));
    ASSERT_TRUE(tombstone.has_value());
    EXPECT_TRUE(tombstone->deleted);
    EXPECT_TRUE(stored_row(QStringLiteral("d/f.txt")).has_value());

    next_pass();
    ASSERT_FALSE(apply({ trash_action(ActionKind::TrashLocalTree, QStringLiteral("d"), folder) })
                     .has_value());
    // The second run just completes the records: the tombstone exists, so none is written, the
    // folder is already in the trash, so no tree is moved, and the one tombstone is cleared.
    EXPECT_EQ(pass->result.tombstones_written, 0);
    EXPECT_EQ(pass->result.tombstones_cleared, 1);
    EXPECT_EQ(pass->result.local_tree_trash_ops, 0);
    // Clearing the folder's tombstone also takes the row of d/f.txt, which the first run had left.
    EXPECT_TRUE(stored_rows().empty());
    EXPECT_EQ(read(trash(QStringLiteral("d")) + QStringLiteral("/f.txt")), QByteArray("f"));
}

} // namespace vault_sync_apply_remote_relocation_test
