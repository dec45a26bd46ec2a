/*
 * Drives the stage that carries out a sync plan and checks what it leaves behind. The plan tests
 * lay out local files and tracking rows, call begin() to set up a pass, hand actions to apply(),
 * and then read the pass result, the apply state, the stored rows and intents, and the disk. The
 * order matters: a file altered after begin() counts as changed since the scan. An apply() that
 * returns no value ran the plan to its end, while a returned exit means it stopped early, as on a
 * cancel. Table tests call reset() before each case so that no files or rows carry over. The
 * remaining tests call the pending-save batch, the path rebase and the relocation rewrite
 * directly.
 */
#include "vault_sync_apply_test_support.h"

#include "desktop_agent/vault_sync/pass/vault_sync_intent_recovery.h"
#include "desktop_client/vault_sync/vault_sync_filesystem_testing.h"
#include "desktop_client/vault_sync/vault_sync_trash_store.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include <fcntl.h>

namespace vault_sync_apply_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::vault_sync;
using vorlen::desktop::vault_sync::testing::VaultSyncApplyTest;

// ---- the frame ----

TEST_F(VaultSyncApplyTest, AnEmptyPlanReportsOneIndeterminateUpdateAndRunsNoStage)
{
    std::vector<VaultSyncProgressUpdate> updates;
    progress = [&](const VaultSyncProgressUpdate &u) { updates.push_back(u); };
    begin();
    // Drops whatever begin() reported, so the count below covers apply() alone.
    updates.clear();
    ASSERT_FALSE(apply({}).has_value());
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].phase, QStringLiteral("Applying sync plan"));
    EXPECT_EQ(updates[0].detail, QStringLiteral("Reconciling Vault and local changes"));
    // With no actions there is nothing to count towards, so the update carries a total of 0 and is
    // marked indeterminate instead of showing a share of zero.
    EXPECT_EQ(updates[0].total, 0);
    EXPECT_TRUE(updates[0].indeterminate);
    // The timer is started before the actions are looked at, so an empty plan has a valid one too.
    EXPECT_TRUE(state.apply_timer.isValid());
    EXPECT_FALSE(state.stop_after_action);
    EXPECT_EQ(state.skipped, 0);
}

// The unknown action comes first on purpose: the folder planned after it must still be made, which
// shows that the loop moves on rather than ending at a kind it does not know.
TEST_F(VaultSyncApplyTest, AnUnknownKindChangesNothingAndStillAdvancesProgress)
{
    std::vector<VaultSyncProgressUpdate> updates;
    progress = [&](const VaultSyncProgressUpdate &u) { updates.push_back(u); };
    begin();
    updates.clear();
    Action unknown = action(static_cast<ActionKind>(42), QStringLiteral("x"));
    Action folder = action(ActionKind::CreateLocalDirectory, QStringLiteral("made"));
    // The second argument is the plan's own follow-up request. No action here asks for another
    // plan, so the flag checked at the end can only come from it.
    ASSERT_FALSE(apply({ unknown, folder }, true).has_value());
    // Two actions give three updates: the opening one, then one after each action, reading 1 of 2
    // and 2 of 2. The unknown kind counts as completed like the other.
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[1].completed, 1);
    EXPECT_EQ(updates[2].completed, 2);
    EXPECT_EQ(updates[2].total, 2);
    EXPECT_FALSE(updates[2].indeterminate);
    // An unknown kind is passed over silently: it raises no condition that a user would see.
    EXPECT_TRUE(pass->result.conditions.empty());
    EXPECT_TRUE(QFileInfo(local(QStringLiteral("made"))).isDir());
    EXPECT_TRUE(state.replan_needed) << "the plan's follow-up request starts the flag";
}

// A cancel between two actions loses the batch but keeps what was written at once.
TEST_F(VaultSyncApplyTest, CancelBetweenActionsKeepsImmediateWritesAndDropsTheBatch)
{
    begin();
    DesktopVaultSyncItem file_row
        = track(QStringLiteral("a.txt"), QStringLiteral("obj-a"), false, false);
    DesktopVaultSyncItem deleted_folder
        = track(QStringLiteral("gone"), QStringLiteral("obj-g"), true, false);
    // The deleted flag on a folder row is what sends it to the store at once. The file row beside
    // it goes into the batch, so one plan shows both paths.
    deleted_folder.deleted = true;
    Action save_file = action(ActionKind::SaveTracking, QStringLiteral("a.txt"));
    save_file.tracking_item = file_row;
    Action save_tombstone = action(ActionKind::SaveTracking, QStringLiteral("gone"));
    save_tombstone.tracking_item = deleted_folder;
    Action later = action(ActionKind::CreateLocalDirectory, QStringLiteral("later"));
    int seen = 0;
    // The hook runs ahead of each action. Its third call raises the cancel after both saves have
    // run but before the folder is made, and the flag must be seen before that third action does
    // its work.
    context.before_apply_action = [&](const Action &) {
        if (++seen == 3)
            cancel->store(true);
    };
    const VaultSyncPhaseExit exit = apply({ save_file, save_tombstone, later });
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->cancelled);
    EXPECT_EQ(exit->message, QStringLiteral("Vault Sync canceled"));
    EXPECT_FALSE(exists(local(QStringLiteral("later"))));
    // The row for a.txt was only in the batch when the cancel came, so it never reached the store.
    EXPECT_FALSE(stored_row(QStringLiteral("a.txt")).has_value());
    const auto tombstone = stored_row(QStringLiteral("gone"));
    ASSERT_TRUE(tombstone.has_value());
    EXPECT_TRUE(tombstone->deleted);
    // The early exit carries the count of deletions already written, so work done before the
    // cancel is still reported.
    EXPECT_EQ(exit->tombstones_written, 1);
}

// Checks what is ready before the first action: deletions left in the store by earlier passes, and
// a cancel that is already set.
TEST_F(VaultSyncApplyTest, SetUpLoadsStoredFolderDeletionsAndCancelsBetweenRows)
{
    mkdir(QStringLiteral("kept"));
    DesktopVaultSyncItem row = track(QStringLiteral("old"), QStringLiteral("obj-old"), true, false);
    row.deleted = true;
    // The row is saved before begin(), and the plan applied afterwards is empty. With no action to
    // record the deletion, its presence in the state shows that it was read from the store.
    ASSERT_TRUE(store->save_vault_sync_item(row));
    begin();
    ASSERT_FALSE(apply({}).has_value());
    EXPECT_TRUE(state.pending_folder_deletions.contains(QStringLiteral("old")));
    // Deletions can be looked up in two ways, by path and by object id. The second finds the old
    // path of a folder that comes back under another name.
    EXPECT_EQ(state.pending_folder_deletion_paths.value(QStringLiteral("obj-old")),
        QStringLiteral("old"));

    // Raised before apply() starts this time, so not even the first action runs.
    cancel->store(true);
    const VaultSyncPhaseExit exit
        = apply({ action(ActionKind::CreateLocalDirectory, QStringLiteral("n")) });
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->cancelled);
    EXPECT_FALSE(exists(local(QStringLiteral("n"))));
}

// ---- local folders ----

TEST_F(VaultSyncApplyTest, CreateLocalDirectoryBuildsTheTreeAndWatchesIt)
{
    begin();
    // One action names three levels, none of which exists yet; the missing parents a and a/b are
    // made along with a/b/c.
    ASSERT_FALSE(
        apply({ action(ActionKind::CreateLocalDirectory, QStringLiteral("a/b/c")) }).has_value());
    EXPECT_TRUE(QFileInfo(local(QStringLiteral("a/b/c"))).isDir());
    EXPECT_TRUE(pass->watch_directories.contains(local(QStringLiteral("a/b/c"))));
    // Masks out three bits, read for group and others and write for others, and expects none of
    // them to be set: synced folders are not open to other accounts.
    EXPECT_EQ(QFile::permissions(local(QStringLiteral("a/b/c")))
            & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
        QFile::Permissions {});
}

// Whatever holds the place of a folder the vault has, nothing is written through it, and
// what depends on the folder later in the plan is refused too.
TEST_F(VaultSyncApplyTest, ABlockedLocalFolderFailsAndGuardsWhatLiesBelowIt)
{
    struct Case
    {
        const char *name;
        // Puts the obstacle in place before begin(), so it is already there when the pass is set
        // up.
        std::function<void(VaultSyncApplyTest &)> block;
    };
    const Case cases[] = {
        { "file in the way",
            [](VaultSyncApplyTest &t) { t.write(QStringLiteral("docs"), "mine"); } },
        { "link to a folder outside",
            [](VaultSyncApplyTest &t) {
                ASSERT_EQ(::symlink(QFile::encodeName(t.outside_path).constData(),
                              QFile::encodeName(t.local(QStringLiteral("docs"))).constData()),
                    0);
            } },
        { "link as a parent",
            [](VaultSyncApplyTest &t) {
                ASSERT_EQ(::symlink(QFile::encodeName(t.outside_path).constData(),
                              QFile::encodeName(t.local(QStringLiteral("docs"))).constData()),
                    0);
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The case name with its spaces turned into underscores, such as file_in_the_way, gives
        // every case a name of its own.
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        c.block(*this);
        begin();
        // The last case uses the same link as the one before it but asks for docs/inner. The link
        // is then above the wanted folder instead of in its place, which checks that parents are
        // examined too.
        const QString folder = QString::fromLatin1(c.name) == QLatin1String("link as a parent")
            ? QStringLiteral("docs/inner")
            : QStringLiteral("docs");
        Action create = action(ActionKind::CreateLocalDirectory, folder);
        // The row and the download both depend on the folder: one would record it as present, the
        // other would write into it.
        DesktopVaultSyncItem folder_row = track(folder, QStringLiteral("obj-docs"), true, false);
        Action save_folder = action(ActionKind::SaveTracking, folder);
        save_folder.tracking_item = folder_row;
        Action get = download(folder + QStringLiteral("/n.txt"), QStringLiteral("obj-n"));
        ASSERT_FALSE(apply({ create, save_folder, get }).has_value());
        // Three actions give two conditions. The create fails and raises the first, the row save
        // is dropped without one, and the download raises the second. The skipped count of 2 below
        // follows the same split.
        ASSERT_EQ(pass->result.conditions.size(), 2u);
        EXPECT_EQ(
            pass->result.conditions[0].reason, QStringLiteral("create-local-directory-failed"));
        EXPECT_EQ(pass->result.conditions[0].category, QStringLiteral("local-filesystem"));
        EXPECT_FALSE(pass->result.conditions[0].message.isEmpty());
        EXPECT_EQ(pass->result.conditions[1].reason, QStringLiteral("unsafe-local-download-path"));
        EXPECT_EQ(pass->result.conditions[1].message,
            QStringLiteral("A required local Vault folder could not be created safely."));
        EXPECT_TRUE(pass->result.download_specs.isEmpty());
        // A row left in the batch would record a folder that is not on disk.
        EXPECT_TRUE(state.pending_tracking_saves.empty());
        EXPECT_EQ(state.skipped, 2);
        EXPECT_TRUE(QDir(outside_path).isEmpty()) << "nothing written through the link";
        // A path that could not be made as a folder must not be watched either, or the watcher
        // would follow whatever sits there.
        EXPECT_FALSE(pass->watch_directories.contains(local(folder)));
    }
}

// ---- tracking rows ----

TEST_F(VaultSyncApplyTest, TrackingSavesBatchRowsAndWriteFolderDeletionsAtOnce)
{
    begin();
    DesktopVaultSyncItem file_row
        = track(QStringLiteral("a.txt"), QStringLiteral("obj-a"), false, false);
    // The blanks around the id are deliberate. The lookup below uses obj-g without them, so the id
    // has to be trimmed before it becomes a key.
    DesktopVaultSyncItem tombstone
        = track(QStringLiteral("gone"), QStringLiteral(" obj-g "), true, false);
    tombstone.deleted = true;
    Action save_file = action(ActionKind::SaveTracking, QStringLiteral("a.txt"));
    save_file.tracking_item = file_row;
    Action save_tombstone = action(ActionKind::SaveTracking, QStringLiteral("gone"));
    save_tombstone.tracking_item = tombstone;
    ASSERT_FALSE(apply({ save_file, save_tombstone }).has_value());
    // Only the file row waits here. The folder deletion went straight to the store and was added
    // to both lookups in the same step, so later actions of this plan can see it.
    ASSERT_EQ(state.pending_tracking_saves.size(), 1u);
    EXPECT_EQ(state.pending_tracking_saves[0].relative_path, QStringLiteral("a.txt"));
    EXPECT_FALSE(stored_row(QStringLiteral("a.txt")).has_value()) << "batched for the final save";
    ASSERT_TRUE(stored_row(QStringLiteral("gone")).has_value());
    EXPECT_TRUE(state.pending_folder_deletions.contains(QStringLiteral("gone")));
    EXPECT_EQ(
        state.pending_folder_deletion_paths.value(QStringLiteral("obj-g")), QStringLiteral("gone"));
    EXPECT_EQ(pass->result.tombstones_written, 1);
}

// A folder restore under a folder that could not be made keeps its deletion, counted once.
TEST_F(VaultSyncApplyTest, AFolderRowUnderAFailedFolderRetainsItsPendingDeletionOnce)
{
    write(QStringLiteral("top"), "a file where the folder goes");
    // This stored deletion and the restore below share the id obj-f but not the path. The id is
    // what ties the restore at top/f to the deletion kept under old/name.
    DesktopVaultSyncItem stored
        = track(QStringLiteral("old/name"), QStringLiteral("obj-f"), true, false);
    stored.deleted = true;
    ASSERT_TRUE(store->save_vault_sync_item(stored));
    begin();
    Action create = action(ActionKind::CreateLocalDirectory, QStringLiteral("top"));
    DesktopVaultSyncItem restored
        = track(QStringLiteral("top/f"), QStringLiteral("obj-f"), true, false);
    Action save = action(ActionKind::SaveTracking, QStringLiteral("top/f"));
    save.tracking_item = restored;
    // The same save is sent twice. Each is refused because top could not be made, yet the count
    // stays at 1, since a deletion already marked as retained is not counted again.
    ASSERT_FALSE(apply({ create, save, save }).has_value());
    EXPECT_TRUE(state.pending_tracking_saves.empty());
    EXPECT_EQ(pass->result.tombstones_retained, 1);
    // The retained entry is the path of the stored deletion, not the path the folder was to be
    // restored to.
    EXPECT_TRUE(state.retained_folder_deletions.contains(QStringLiteral("old/name")));
}

// The refreshed rows the planner keeps apart take the turns one action each would have had: one
// planned after a folder that could not be made sees that failure, and the batch keeps the order.
TEST_F(VaultSyncApplyTest, RowsKeptApartTakeTheTurnsOfTheirActions)
{
    write(QStringLiteral("top"), "a file where the folder goes");
    for (const char *name : { "a.txt", "b.txt", "c.txt" })
        write(QString::fromLatin1(name), name);
    DesktopVaultSyncItem stored
        = track(QStringLiteral("old/name"), QStringLiteral("obj-f"), true, false);
    stored.deleted = true;
    ASSERT_TRUE(store->save_vault_sync_item(stored));
    begin();
    Plan plan;
    Action save_b = action(ActionKind::SaveTracking, QStringLiteral("b.txt"));
    save_b.tracking_item = track(QStringLiteral("b.txt"), QStringLiteral("obj-b"), false, false);
    // The create is bound to fail because a file named top is in its place. The save of b.txt
    // after it is an ordinary action, there to be mixed with the refreshed rows.
    plan.actions = { action(ActionKind::CreateLocalDirectory, QStringLiteral("top")), save_b };
    // Three stored rows the plan refreshes with new numbers alone.
    VaultSyncTrackedTable stored_rows;
    for (const auto &[path, id, folder] : { std::tuple("a.txt", "obj-a", false),
             std::tuple("top/f", "obj-f", true), std::tuple("c.txt", "obj-c", false) }) {
        DesktopVaultSyncItem row = track(QString::fromLatin1(path), QString::fromLatin1(id), folder, false);
        row.local_size = 4;
        row.local_last_modified_ms = 1700000000000;
        // The fingerprint is worked out from the size and time set just above, so the three values
        // of the row agree.
        row.local_fingerprint = local_fingerprint(row.local_size, row.local_last_modified_ms);
        // Starts at 0 so that the 7 set below is visibly the refreshed number and not the stored
        // one.
        row.object_version = 0;
        stored_rows.append(row);
    }
    plan.tracking_saves = VaultSyncRefreshedRows(stored_rows);
    for (qsizetype i = 0; i < stored_rows.size(); ++i) {
        DesktopVaultSyncItem refreshed = stored_rows.at(i).item();
        refreshed.object_version = 7;
        // Passes the stored row along with the refreshed one. They differ only in object_version,
        // so the new numbers can be held beside the stored row without a second full item.
        plan.tracking_saves.append(refreshed, &stored_rows.at(i));
    }
    // Each number says how many of the plan's actions run before that row. a.txt goes before the
    // create, top/f after it and before b.txt, and c.txt after both: a.txt, create top, top/f,
    // b.txt, c.txt. Had top/f run before the create, it would not have seen the failure and would
    // have been saved.
    plan.tracking_save_positions = { 0, 1, 2 };
    ASSERT_FALSE(vault_sync_apply_plan(*pass, plan, state).has_value());
    QStringList pending;
    for (const DesktopVaultSyncItem &row : state.pending_tracking_saves)
        pending.append(row.relative_path);
    // top/f is missing because its folder failed; the others stand in the order of their turns,
    // with the row from an action between the two refreshed ones.
    EXPECT_EQ(pending, QStringList({ "a.txt", "b.txt", "c.txt" }));
    EXPECT_EQ(pass->result.tombstones_retained, 1) << "top/f came after top failed";
    EXPECT_TRUE(plan.tracking_saves.empty()) << "moved into the batch";
    // The batch names the refreshed rows where the plan made them, as their numbers beside the
    // stored rows: a pass confirming most of a large folder holds no row of its own for them,
    // and never a whole item.
    ASSERT_EQ(state.pending_tracking_saves.refreshed_count(), 3u);
    // All three refreshed rows stay held, top/f included, although the batch lists only a.txt and
    // c.txt of them. Leaving a row out of the batch does not take it out of the held set.
    EXPECT_EQ(state.pending_tracking_saves.refreshed_rows().numbered_count(), 3);
    // Checks that the held table and stored_rows still share one block of data. Any write that
    // detached the table would copy every row and fail here.
    EXPECT_TRUE(state.pending_tracking_saves.refreshed_rows().stored().isSharedWith(stored_rows));
    EXPECT_EQ(state.pending_tracking_saves[0].object_version, 7);
    EXPECT_EQ(state.pending_tracking_saves[0].relative_path, state.pending_tracking_saves.refreshed(0).relative_path);
    EXPECT_EQ(state.pending_tracking_saves[2].object_id, QStringLiteral("obj-c"));
}

// Rows a step drops leave the batch whether the plan refreshed them or a step made them, and the
// rest keep their order when the store writes them.
TEST(VaultSyncPendingSavesTest, DroppedRowsLeaveTheBatchInOrderWhicheverKindTheyAre)
{
    // Sets the root and the vault path but leaves the local path empty, which decides what the
    // first erase below can match.
    const auto row = [](const char *path) {
        DesktopVaultSyncItem item;
        item.sync_root_id = QStringLiteral("root-1");
        item.relative_path = QString::fromLatin1(path);
        return item;
    };
    // Kept apart from its vault path, a local path is what a folder's trash drops it by.
    DesktopVaultSyncItem moved_here = row("g");
    moved_here.local_relative_path = QStringLiteral("d/z");
    DesktopVaultSyncItem moved_away = row("d/w");
    moved_away.local_relative_path = QStringLiteral("h");
    VaultSyncPendingSaves saves;
    // Holding the refreshed rows does not place them. Each add_refreshed(i) puts held row i at the
    // current end of the batch, so these calls alternate with push_back to mix the two kinds.
    saves.hold_refreshed({ row("a"), row("d/x"), row("e"), moved_here });
    saves.add_refreshed(0);
    saves.push_back(row("b"));
    saves.add_refreshed(1);
    saves.push_back(row("d/y"));
    saves.add_refreshed(2);
    saves.push_back(row("f"));
    saves.add_refreshed(3);
    saves.push_back(moved_away);
    const auto paths = [&saves] {
        QStringList out;
        for (const DesktopVaultSyncItem &item : saves)
            out.append(item.relative_path);
        return out;
    };
    // The order is that of the calls, not of the kinds: held rows 0 to 3 are a, d/x, e and g, with
    // the pushed rows b, d/y, f and d/w falling in between.
    EXPECT_EQ(paths(), QStringList({ "a", "b", "d/x", "d/y", "e", "f", "g", "d/w" }));
    EXPECT_EQ(saves[6].local_relative_path, QStringLiteral("d/z"));
    // Looks at the local path only. g goes because it is kept locally at d/z; d/w stays because
    // its local path is h, and d/x and d/y stay because theirs is empty.
    saves.erase_if([](const VaultSyncPendingSaveKey &item) {
        return item.local_relative_path.startsWith(QLatin1String("d/"));
    });
    EXPECT_EQ(paths(), QStringList({ "a", "b", "d/x", "d/y", "e", "f", "d/w" }));
    // Looks at the vault path this time and removes d/x, which was held, along with d/y and d/w,
    // which were pushed. One sweep has to cover both kinds.
    saves.erase_if([](const VaultSyncPendingSaveKey &item) {
        return item.relative_path.startsWith(QLatin1String("d/"));
    });
    EXPECT_EQ(paths(), QStringList({ "a", "b", "e", "f" }));
    ASSERT_EQ(saves.size(), 4u);
    EXPECT_EQ(saves.front().relative_path, QStringLiteral("a"));
    EXPECT_EQ(saves.back().relative_path, QStringLiteral("f"));
    // Indexes close up after an erase: e stood at 4 in the full batch and is now at 2.
    EXPECT_EQ(saves[2].relative_path, QStringLiteral("e"));
}

// ---- uploads ----

TEST_F(VaultSyncApplyTest, UploadsTakeTheirParentFromThePassAndSkipWithoutOne)
{
    write(QStringLiteral("new/a.txt"), "a");
    write(QStringLiteral("b.txt"), "b");
    write(QStringLiteral("lost/c.txt"), "c");
    begin();
    // Stands for a folder that this pass has already made in the vault. Its id must win over the
    // parent id in the plan, which was chosen before the folder existed.
    pass->remote_folder_ids.insert(QStringLiteral("new"), QStringLiteral("made-this-pass"));
    Action into_new = action(ActionKind::Upload, QStringLiteral("new/a.txt"));
    into_new.parent_relative_path = QStringLiteral("new");
    into_new.parent_object_id = QStringLiteral("planned-parent");
    Action planned = action(ActionKind::Upload, QStringLiteral("b.txt"));
    // The pass has no id for this parent path, so the upload falls back to the id the planner
    // gave.
    planned.parent_relative_path = QStringLiteral("unknown");
    planned.parent_object_id = QStringLiteral("root-object");
    Action orphan = action(ActionKind::Upload, QStringLiteral("lost/c.txt"));
    orphan.parent_relative_path = QStringLiteral("lost");
    // Two blanks are not an empty string, but they are no id once trimmed. With lost also absent
    // from the pass's folder ids, this upload has no parent at all.
    orphan.parent_object_id = QStringLiteral("  ");
    ASSERT_FALSE(apply({ into_new, planned, orphan }).has_value());
    // The orphan is left out while the two uploads before it stay queued; a missing parent costs
    // one action, not the plan.
    ASSERT_EQ(pass->result.upload_specs.size(), 2);
    const VaultSyncUploadQueueSpec &first = pass->result.upload_specs[0];
    EXPECT_EQ(first.parent_object_id, QStringLiteral("made-this-pass"));
    EXPECT_EQ(first.local_path, local(QStringLiteral("new/a.txt")));
    EXPECT_EQ(first.relative_path, QStringLiteral("new/a.txt"));
    EXPECT_EQ(first.local_relative_path, QStringLiteral("new/a.txt"));
    EXPECT_EQ(first.authorization_generation, QStringLiteral("7"));
    EXPECT_EQ(pass->result.upload_specs[1].parent_object_id, QStringLiteral("root-object"));
    ASSERT_EQ(reasons(), std::vector<QString> { QStringLiteral("missing-remote-parent-folder") });
    EXPECT_EQ(pass->result.conditions[0].category, QStringLiteral("remote-folder"));
    EXPECT_EQ(pass->result.conditions[0].message,
        QStringLiteral("Vault Sync could not find the parent Vault folder."));
    EXPECT_EQ(state.skipped, 1);
}

// ---- downloads ----

TEST_F(VaultSyncApplyTest, PlainDownloadsAreQueuedAndMarkOutstandingReplacements)
{
    begin();
    // Marks obj-r as having a replacement under way, as when its local file was set aside earlier
    // and the new content has not arrived.
    pass->download_replacement_object_ids.insert(QStringLiteral("obj-r"));
    Action plain = download(QStringLiteral("sub/p.txt"), QStringLiteral("obj-p"));
    plain.name = QStringLiteral("p.txt");
    // The id is padded with blanks, so the match against the set above has to be made on the
    // trimmed form.
    Action replaced = download(QStringLiteral("r.txt"), QStringLiteral(" obj-r "));
    ASSERT_FALSE(apply({ plain, replaced }).has_value());
    ASSERT_EQ(pass->result.download_specs.size(), 2);
    const VaultSyncDownloadQueueSpec &spec = pass->result.download_specs[0];
    EXPECT_EQ(spec.item.object_id, QStringLiteral("obj-p"));
    EXPECT_EQ(spec.display_name, QStringLiteral("p.txt"));
    EXPECT_EQ(spec.relative_path, QStringLiteral("sub/p.txt"));
    EXPECT_EQ(spec.local_relative_path, QStringLiteral("sub/p.txt"));
    EXPECT_EQ(spec.local_path, local(QStringLiteral("sub/p.txt")));
    EXPECT_FALSE(spec.replaces_local_file);
    // No r.txt exists on disk here. The flag comes from the object id being in the outstanding
    // set, not from a look at the folder.
    EXPECT_TRUE(pass->result.download_specs[1].replaces_local_file);
    EXPECT_TRUE(QFileInfo(local(QStringLiteral("sub"))).isDir()) << "the parent is readied";
    // Nothing local had to be moved out of the way, so no intent is written.
    EXPECT_TRUE(intents().empty());
}

// Covers both ways a place can be wrong, at the file itself and at its parent, each once with a
// link and once with an entry of the wrong type.
TEST_F(VaultSyncApplyTest, ADownloadIsRefusedWhereItsPlaceIsUnsafe)
{
    struct Case
    {
        const char *name;
        QString target;
        std::function<void(VaultSyncApplyTest &)> make;
    };
    const Case cases[] = {
        { "link at the file", QStringLiteral("f.txt"),
            [](VaultSyncApplyTest &t) {
                // Gives the link a real file with known content, so that anything written through
                // it would show up in the check at the end.
                t.write(QStringLiteral("target.txt"), "outside", t.outside_path);
                ASSERT_EQ(
                    ::symlink(QFile::encodeName(t.outside_path + QStringLiteral("/target.txt"))
                                  .constData(),
                        QFile::encodeName(t.local(QStringLiteral("f.txt"))).constData()),
                    0);
            } },
        { "folder at the file", QStringLiteral("f.txt"),
            [](VaultSyncApplyTest &t) { t.mkdir(QStringLiteral("f.txt")); } },
        { "link as the parent", QStringLiteral("d/f.txt"),
            [](VaultSyncApplyTest &t) {
                ASSERT_EQ(::symlink(QFile::encodeName(t.outside_path).constData(),
                              QFile::encodeName(t.local(QStringLiteral("d"))).constData()),
                    0);
            } },
        { "file as the parent", QStringLiteral("d/f.txt"),
            [](VaultSyncApplyTest &t) { t.write(QStringLiteral("d"), "mine"); } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        c.make(*this);
        begin();
        ASSERT_FALSE(apply({ download(c.target, QStringLiteral("obj")) }).has_value());
        ASSERT_EQ(reasons(), std::vector<QString> { QStringLiteral("unsafe-local-download-path") });
        EXPECT_EQ(pass->result.conditions[0].local_path, local(c.target));
        EXPECT_FALSE(pass->result.conditions[0].message.isEmpty());
        EXPECT_TRUE(pass->result.download_specs.isEmpty());
        // Only the first case makes target.txt, and its content must be unchanged. In the others
        // read() gives its marker for a missing file, so a file that had come through the linked
        // parent would be noticed.
        EXPECT_EQ(read(outside_path + QStringLiteral("/target.txt")),
            QString::fromLatin1(c.name) == QLatin1String("link at the file")
                ? QByteArray("outside")
                : QByteArray("<missing>"));
    }
}

// However a round ends, no later test inherits its scripted renames.
struct RenameScriptClearedAtEnd
{
    // An empty script takes the scripted one out. Being in a destructor, this also runs when a
    // failed ASSERT returns from the test early.
    ~RenameScriptClearedAtEnd() { set_vault_sync_native_rename_script_for_tests({}); }
};

// A download the volume could never commit is not queued: it would be fetched whole, thrown
// away at its commit and fetched again by the next pass. Two passes queue nothing.
TEST_F(VaultSyncApplyTest, ADownloadTheVolumeCannotNameOrPlaceIsNeverQueued)
{
    // 300 letters and the ending make 304 bytes, over the 255 that common Linux file systems allow
    // for one name.
    const QString long_name = QString(300, QLatin1Char('n')) + QStringLiteral(".txt");
    struct Case
    {
        const char *name;
        QString target;
        // With 0 the scripted rename reports no error. EINVAL is what Linux answers when a file
        // system does not support the flag for a rename that must not overwrite.
        int rename_error;
        QString reason;
        QString message;
    };
    const Case cases[] = {
        { "name too long", QStringLiteral("d/") + long_name, 0, QStringLiteral("local-name-too-long"),
            QStringLiteral("This name is too long for the local file system.") },
        { "no exclusive rename", QStringLiteral("d/f.txt"), EINVAL,
            QStringLiteral("local-rename-unsupported"),
            QStringLiteral("This folder's file system cannot place files safely.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        int renames = 0;
        set_vault_sync_native_rename_script_for_tests(
            { [&](const VaultSyncNativeRenameCall &) {
                 ++renames;
                 return c.rename_error;
             },
                {} });
        const RenameScriptClearedAtEnd unscripted;
        // The second round calls begin() without reset(), so it is the next pass over the same
        // folder. It must refuse the download again instead of queueing it.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            begin();
            // The second download has an ordinary name in the same folder. It shows how far each
            // refusal reaches: a long name stops one file, while a volume without the rename stops
            // every file there.
            ASSERT_FALSE(apply({ download(c.target, QStringLiteral("obj-1")),
                                 download(QStringLiteral("d/g.txt"), QStringLiteral("obj-2")) })
                             .has_value());
            std::vector<QString> expected { c.reason };
            // When the rename is not supported, both downloads are refused for the same reason, so
            // it is expected twice and nothing is queued. With the long name it is expected once,
            // and d/g.txt is queued.
            if (c.rename_error != 0)
                expected.push_back(c.reason);
            ASSERT_EQ(reasons(), expected);
            EXPECT_EQ(pass->result.conditions[0].message, c.message);
            EXPECT_EQ(pass->result.conditions[0].relative_path, c.target);
            EXPECT_EQ(pass->result.download_specs.size(), c.rename_error != 0 ? 0 : 1);
            // Two downloads in each pass need the answer, yet the count is 1 after the first round
            // and 2 after the second. The result is kept for the rest of a pass and asked for
            // afresh in the next.
            EXPECT_EQ(renames, round + 1) << "the volume is asked once a pass";
        }
        // Asking the volume must leave no file behind in the control folder. Hidden and system
        // entries are listed too, so a dot-named leftover or a broken link would be found.
        const QStringList control = QDir(local(QStringLiteral(".vorlenfile-sync")))
                                        .entryList(QDir::Files | QDir::Hidden | QDir::System);
        EXPECT_TRUE(control.isEmpty()) << control.join(',').toStdString();
    }
}

// Follows the full path of a download that overrides a local edit: the file is moved to the trash,
// an intent records the move, and the download is queued as a replacement.
TEST_F(VaultSyncApplyTest, ARemoteAuthoritativeDownloadSetsTheLocalFileAsideFirst)
{
    write(QStringLiteral("doc.txt"), "local edit");
    const DesktopVaultSyncItem row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
    // Taken while the file is still in place. The intent must name this same identity for the
    // trash copy, because a move keeps the file itself and a copy would have another.
    const QString scanned_identity = identity(QStringLiteral("doc.txt"));
    begin();
    Action get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
    get.tracking_item = row;
    ASSERT_FALSE(apply({ get }).has_value());

    // The download finds its place empty, and the edit can still be read from the trash.
    EXPECT_FALSE(exists(local(QStringLiteral("doc.txt"))));
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt"))), QByteArray("local edit"));
    EXPECT_EQ(pass->result.remote_authoritative_preserves, 1);
    ASSERT_EQ(pass->result.download_specs.size(), 1);
    EXPECT_TRUE(pass->result.download_specs[0].replaces_local_file);
    EXPECT_TRUE(pass->result.conditions.empty());

    const auto stored = intents();
    ASSERT_EQ(stored.size(), 1u);
    const DesktopVaultSyncMutationIntent &intent = stored[0];
    // The id is built from the kind, the root and the object, so a later attempt for the same
    // object lands on the same record.
    EXPECT_EQ(intent.intent_id, QStringLiteral("download_replacement:root-1:obj-d"));
    EXPECT_EQ(intent.mutation_kind, QStringLiteral("download_replacement"));
    // The move is already done, but the download is only queued, so the intent is still open.
    EXPECT_EQ(intent.mutation_state, QStringLiteral("prepared"));
    EXPECT_EQ(intent.object_id, QStringLiteral("obj-d"));
    EXPECT_EQ(intent.source_relative_path, QStringLiteral("doc.txt"));
    EXPECT_EQ(intent.source_local_relative_path, QStringLiteral("doc.txt"));
    // Stored relative to the root, batch folder included, in the form that the trash batch lookup
    // below can read.
    EXPECT_EQ(intent.destination_local_relative_path,
        QStringLiteral(".vorlenfile-sync/trash/20260101-000000/doc.txt"));
    // The trash prune keeps the batch it reads from here while the intent stays.
    EXPECT_EQ(vault_sync_trash_batch_of(intent.destination_local_relative_path),
        std::optional<QString>(QStringLiteral("20260101-000000")));
    EXPECT_EQ(intent.destination_native_identity, scanned_identity);
    EXPECT_EQ(intent.expected_parent_object_id, QStringLiteral("parent-1"));
    EXPECT_EQ(intent.expected_object_version, 3);
    EXPECT_EQ(intent.expected_metadata_generation, 2);
    EXPECT_EQ(intent.request_payload_version, 1);
    const QJsonObject payload
        = QJsonDocument::fromJson(intent.request_payload_json.toUtf8()).object();
    // The payload names the root by its native identity and not by its path, so another folder put
    // at the same path would not match. It is the only entry.
    EXPECT_EQ(payload.value(QStringLiteral("root_native_identity")).toString(),
        vault_sync_native_path_identity_string(*vault_sync_native_path_identity(root_path)));
    EXPECT_EQ(payload.size(), 1);
}

// Anything but the very file the scan saw stays where it is and nothing is queued.
TEST_F(VaultSyncApplyTest, ARemoteAuthoritativeDownloadLeavesAChangedLocalFileAlone)
{
    struct Case
    {
        const char *name;
        std::function<void(VaultSyncApplyTest &)> change;
        // Says whether anything is still at doc.txt afterwards. A link counts, even one that
        // points nowhere.
        bool file_stays;
        // A link never passes the download's own place check.
        const char *reason = "remote-authoritative-local-changed";
    };
    const Case cases[] = {
        { "appended",
            [](VaultSyncApplyTest &t) {
                QFile f(t.local(QStringLiteral("doc.txt")));
                ASSERT_TRUE(f.open(QIODevice::Append));
                f.write(" more");
            },
            true },
        { "removed",
            [](VaultSyncApplyTest &t) {
                ASSERT_TRUE(QFile::remove(t.local(QStringLiteral("doc.txt"))));
            },
            false },
        { "replaced by a twin with the same size and time",
            [](VaultSyncApplyTest &t) {
                // The new content differs only in letter case and so has the same ten bytes in
                // length. With the time equal as well, only the native identity tells this file
                // from the one scanned.
                t.replace_with_twin(QStringLiteral("doc.txt"), "LOCAL EDIT");
            },
            true },
        { "replaced by a link",
            [](VaultSyncApplyTest &t) {
                ASSERT_TRUE(QFile::remove(t.local(QStringLiteral("doc.txt"))));
                // The target does not exist, so exists() has to look at the link itself for this
                // case to count as a file that stays.
                ASSERT_EQ(::symlink("elsewhere",
                              QFile::encodeName(t.local(QStringLiteral("doc.txt"))).constData()),
                    0);
            },
            true, "unsafe-local-download-path" },
        { "root folder replaced",
            [](VaultSyncApplyTest &t) { t.carry_into_new_root(QStringLiteral("doc.txt")); }, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')));
        write(QStringLiteral("doc.txt"), "local edit");
        const DesktopVaultSyncItem row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
        begin();
        Action get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
        get.tracking_item = row;
        // Comes after begin() and after the row was taken, so the pass still holds what it knew
        // about the original file.
        c.change(*this);
        // Read after the change, so what must survive is the content now there and not the content
        // first written. For the removed file both reads give the missing marker.
        const QByteArray before = read(local(QStringLiteral("doc.txt")));
        ASSERT_FALSE(apply({ get }).has_value());
        ASSERT_EQ(reasons(), std::vector<QString> { QString::fromLatin1(c.reason) });
        EXPECT_FALSE(pass->result.conditions[0].message.isEmpty());
        EXPECT_TRUE(pass->result.download_specs.isEmpty());
        // The file is compared with the scan before the intent is written, so a refusal leaves
        // nothing for recovery to work through.
        EXPECT_TRUE(intents().empty());
        // A changed file makes the plan out of date, so a new one is asked for. A link is refused
        // by the place check, which does not ask.
        EXPECT_EQ(state.replan_needed,
            QString::fromLatin1(c.reason) == QLatin1String("remote-authoritative-local-changed"));
        EXPECT_EQ(pass->result.remote_authoritative_preserves, 0);
        EXPECT_EQ(exists(local(QStringLiteral("doc.txt"))), c.file_stays);
        EXPECT_EQ(read(local(QStringLiteral("doc.txt"))), before);
        // The file must not have been moved and then put back, nor left in the trash as a second
        // copy.
        EXPECT_FALSE(exists(trash(QStringLiteral("doc.txt"))));
    }
}

// The intent is written before the move; a move that cannot happen leaves it for recovery and
// the file in place.
TEST_F(VaultSyncApplyTest, AFailedPreserveKeepsTheFileAndTheIntent)
{
    write(QStringLiteral("doc.txt"), "local edit");
    const DesktopVaultSyncItem row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
    begin();
    Action get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
    get.tracking_item = row;
    // Points the trash path outside the sync root, which makes the move fail after the checks on
    // the file have passed.
    get.trash_path = outside_path + QStringLiteral("/doc.txt");
    ASSERT_FALSE(apply({ get }).has_value());
    ASSERT_EQ(reasons(),
        std::vector<QString> { QStringLiteral("remote-authoritative-local-preserve-failed") });
    EXPECT_FALSE(pass->result.conditions[0].message.isEmpty());
    EXPECT_TRUE(pass->result.download_specs.isEmpty());
    // The file is still in the way of the download, so another plan has to deal with it.
    EXPECT_TRUE(state.replan_needed);
    EXPECT_EQ(read(local(QStringLiteral("doc.txt"))), QByteArray("local edit"));
    ASSERT_EQ(intents().size(), 1u);
    // The state is the same as after a move that worked, so it does not say by itself whether the
    // file was moved. Here the file is still at its source path.
    EXPECT_EQ(intents()[0].mutation_state, QStringLiteral("prepared"));
    EXPECT_FALSE(exists(outside_path + QStringLiteral("/doc.txt")));
}

// One record per object means that a second preservation takes over the first intent instead of
// adding another beside it.
TEST_F(VaultSyncApplyTest, TheReplacementIntentIdIsOnePerRootAndObject)
{
    EXPECT_EQ(
        vault_sync_download_replacement_intent_id(QStringLiteral(" r "), QStringLiteral(" o ")),
        QStringLiteral("download_replacement:r:o"));
    // The %2 in the root id has to come through as plain text. Filling a pattern with chained
    // QString::arg calls would take it for a place marker and give download_replacement:ro:o.
    EXPECT_EQ(vault_sync_download_replacement_intent_id(QStringLiteral("r%2"), QStringLiteral("o")),
        QStringLiteral("download_replacement:r%2:o"));

    write(QStringLiteral("doc.txt"), "one");
    DesktopVaultSyncItem row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
    begin();
    Action get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
    get.tracking_item = row;
    ASSERT_FALSE(apply({ get }).has_value());
    // The first file is now in the trash, so this makes a new file at the old path, and the row is
    // taken again to match it.
    write(QStringLiteral("doc.txt"), "two");
    row = track(QStringLiteral("doc.txt"), QStringLiteral("obj-d"));
    // The same pass state again, its scan taking the file now there: the second preservation
    // writes the same intent id.
    for (LocalNode &node : pass->local_files) {
        // Without this the node would still name the first file, and the new one would be refused
        // as changed since the scan.
        if (node.relative_path() == QStringLiteral("doc.txt"))
            node.set_native_identity(vault_sync_native_path_identity_string(
                *vault_sync_native_path_identity(local(QStringLiteral("doc.txt")))));
    }
    get = download(QStringLiteral("doc.txt"), QStringLiteral("obj-d"), true);
    get.tracking_item = row;
    // The trash path of the first round is taken, so the second file needs a name of its own
    // there.
    get.trash_path = trash(QStringLiteral("doc.txt")) + QStringLiteral(".2");
    ASSERT_FALSE(apply({ get }).has_value());
    // Still one intent, and it now points at the second trash file. The record was replaced, but
    // both files keep their content.
    ASSERT_EQ(intents().size(), 1u);
    EXPECT_EQ(intents()[0].destination_local_relative_path,
        QStringLiteral(".vorlenfile-sync/trash/20260101-000000/doc.txt.2"));
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt"))), QByteArray("one"));
    EXPECT_EQ(read(trash(QStringLiteral("doc.txt")) + QStringLiteral(".2")), QByteArray("two"));
}

// ---- planner skips ----

TEST_F(VaultSyncApplyTest, SkipsOfOneDeletedFolderRetainItOnceButRaiseEachCondition)
{
    begin();
    // The tombstone travels with the skip action, which is how the stage knows that a folder
    // deletion is being held back.
    DesktopVaultSyncItem tombstone
        = track(QStringLiteral("gone"), QStringLiteral("obj-g"), true, false);
    tombstone.deleted = true;
    Action skip = action(ActionKind::Skip, QStringLiteral("gone"));
    skip.reason = QStringLiteral("remote-missing-reconcile-disabled");
    skip.tracking_item = tombstone;
    Action other = action(ActionKind::Skip, QStringLiteral("other.txt"));
    other.reason = QStringLiteral("empty-file");
    // The first skip is sent twice. Each of the three raises a condition and adds to the skipped
    // count, but the deletion of gone is counted as retained once.
    ASSERT_FALSE(apply({ skip, skip, other }).has_value());
    EXPECT_EQ(pass->result.tombstones_retained, 1);
    ASSERT_EQ(reasons(),
        (std::vector<QString> { QStringLiteral("remote-missing-reconcile-disabled"),
            QStringLiteral("remote-missing-reconcile-disabled"), QStringLiteral("empty-file") }));
    EXPECT_EQ(pass->result.conditions[0].category, QStringLiteral("planner"));
    // Equal skips get equal ids, so the two conditions can be recognised as one and the same
    // problem.
    EXPECT_EQ(pass->result.conditions[0].condition_id, pass->result.conditions[1].condition_id);
    // The reason code given by the planner is turned into a sentence for the user.
    EXPECT_EQ(pass->result.conditions[2].message, QStringLiteral("Empty files are not synced."));
    EXPECT_EQ(state.skipped, 3);
}

// ---- shared routines ----

TEST_F(VaultSyncApplyTest, RebaseFollowsWholeSegments)
{
    struct Case
    {
        const char *path, *from, *to, *expected;
    };
    // A prefix counts only where a segment ends: a/bc starts with the text a/b but is not below
    // it, while a/b/c/d becomes x/y/c/d. Paths are tidied first, so ./a//b matches a/b. An empty
    // source matches nothing, as otherwise every path would lie under it. Letter case matters, so
    // A/b is not below a.
    const Case cases[] = {
        { "a/b", "a/b", "x", "x" },
        { "a/b/c/d", "a/b", "x/y", "x/y/c/d" },
        { "a/bc", "a/b", "x", "a/bc" },
        { "./a//b", "a/b", "x", "x" },
        { "a", "", "x", "a" },
        { "A/b", "a", "x", "A/b" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(vault_sync_rebase_path(QString::fromUtf8(c.path), QString::fromUtf8(c.from),
                      QString::fromUtf8(c.to)),
            QString::fromUtf8(c.expected))
            << c.path;
}

// A rename of ours replayed on a file another device changed keeps the version the planner
// gave its row, so the revision not downloaded yet still comes; a move the vault made takes the
// vault's version.
TEST_F(VaultSyncApplyTest, TheRelocationRewriteKeepsThePlannersVersionForAMoveOfOurs)
{
    DesktopVaultSyncItem tracked;
    tracked.sync_root_id = QStringLiteral("root-1");
    tracked.relative_path = QStringLiteral("f.txt");
    tracked.object_id = QStringLiteral("obj-f");
    tracked.object_kind = QStringLiteral("file");
    // The row was last synced at version 1, while the vault item in each action below is at 2.
    tracked.object_version = 1;
    const struct
    {
        ActionKind kind;
        // A planned version of 0 means the planner gave none, so the third case falls back to the
        // vault's 2. The last case has a planned 1 but still takes 2, because the move came from
        // the vault.
        int planned_version;
        int expected;
    } cases[] = {
        {ActionKind::RenameRemote, 1, 1},
        {ActionKind::MoveRemote, 1, 1},
        {ActionKind::RenameRemote, 0, 2},
        {ActionKind::RelocateLocal, 1, 2},
    };
    for (const auto &c : cases) {
        Action action;
        action.kind = c.kind;
        // The new name differs from the old one only in letter case, which must still count as a
        // move.
        action.source_relative_path = QStringLiteral("f.txt");
        action.source_local_relative_path = QStringLiteral("f.txt");
        action.relative_path = QStringLiteral("F.txt");
        action.local_relative_path = QStringLiteral("F.txt");
        action.object_id = QStringLiteral("obj-f");
        action.remote_item.object_version = 2;
        action.tracking_item = tracked;
        // Only the action's copy of the row gets the planned version; the row passed to the
        // rewrite keeps its own.
        action.tracking_item.object_version = c.planned_version;
        const VaultSyncRelocatedTracking out
            = vault_sync_rewrite_relocated_tracking({tracked}, action, QStringLiteral("parent"), 3, 100);
        ASSERT_EQ(out.relocated_rows.size(), 1u);
        EXPECT_EQ(out.relocated_rows[0].object_version, c.expected)
            << static_cast<int>(c.kind) << " planned " << c.planned_version;
    }
}

// Splits the rewrite in two: all rows below the folder get new paths and cleared flags, while the
// parent, generation, version and identity change for the moved folder alone.
TEST_F(VaultSyncApplyTest, TheRelocationRewriteMovesTheSubtreeAndOnlyTheObjectTakesTheNewState)
{
    QList<DesktopVaultSyncItem> rows;
    auto row = [&](const char *path, const char *id, const char *kind) {
        DesktopVaultSyncItem r;
        r.sync_root_id = QStringLiteral("root-1");
        r.relative_path = QString::fromUtf8(path);
        r.object_id = QString::fromUtf8(id);
        r.object_kind = QString::fromUtf8(kind);
        r.parent_object_id = QStringLiteral("old-parent");
        // This and the conflict flag are set on every row so that the loop further down can show
        // them being cleared.
        r.local_missing_since_ms = 5;
        r.conflict = true;
        rows.push_back(r);
    };
    row("a/b", "obj-b", "folder");
    row("a/b/f.txt", "obj-f", "file");
    // A sibling that shares only the leading text a/b. It must be neither moved nor listed as
    // removed.
    row("a/bc", "obj-bc", "folder");
    // The same row a second time, to see what duplicates do: the removed paths name it once, while
    // the relocated rows keep both copies, which is why three rows are expected.
    row("a/b/f.txt", "obj-f", "file");
    Action moved;
    moved.kind = ActionKind::RelocateLocal;
    moved.is_folder = true;
    moved.source_relative_path = QStringLiteral("a/b");
    moved.source_local_relative_path = QStringLiteral("a/b");
    moved.relative_path = QStringLiteral("z");
    moved.local_relative_path = QStringLiteral("z");
    // Padded with blanks; the folder's row still has to be recognised as obj-b to be given the new
    // parent.
    moved.object_id = QStringLiteral(" obj-b ");
    moved.remote_item.object_version = 4;
    moved.destination_native_identity = QStringLiteral("v1:1:0:2");
    const VaultSyncRelocatedTracking out
        = vault_sync_rewrite_relocated_tracking(
            VaultSyncTrackedTable(rows), moved, QStringLiteral("new-parent"), 9, 100);
    EXPECT_EQ(
        out.removed_paths, (QStringList { QStringLiteral("a/b"), QStringLiteral("a/b/f.txt") }));
    ASSERT_EQ(out.relocated_rows.size(), 3u);
    EXPECT_EQ(out.relocated_rows[0].relative_path, QStringLiteral("z"));
    // The parent, the generation 9, the version 4 and the identity go to the row whose id is that
    // of the moved object.
    EXPECT_EQ(out.relocated_rows[0].parent_object_id, QStringLiteral("new-parent"));
    EXPECT_EQ(out.relocated_rows[0].metadata_generation, 9);
    EXPECT_EQ(out.relocated_rows[0].object_version, 4);
    EXPECT_EQ(out.relocated_rows[0].local_native_identity, QStringLiteral("v1:1:0:2"));
    EXPECT_EQ(out.relocated_rows[1].relative_path, QStringLiteral("z/f.txt"));
    EXPECT_EQ(out.relocated_rows[1].local_relative_path, QStringLiteral("z/f.txt"));
    // The file is still inside the same folder object, so its parent id stays as it was even
    // though its path is new.
    EXPECT_EQ(out.relocated_rows[1].parent_object_id, QStringLiteral("old-parent"));
    for (const DesktopVaultSyncItem &r : out.relocated_rows) {
        EXPECT_EQ(r.local_missing_since_ms, 0);
        EXPECT_FALSE(r.conflict);
        EXPECT_FALSE(r.deleted);
        EXPECT_EQ(r.updated_at, 100);
    }

    VaultSyncApplyState apply_state;
    apply_state.pending_tracking_saves = { rows[0], rows[2] };
    // Has the moved object's id under a path that is not among the removed ones, so only a match
    // by id can drop it.
    DesktopVaultSyncItem by_id = rows[2];
    by_id.relative_path = QStringLiteral("elsewhere");
    by_id.object_id = QStringLiteral("obj-b");
    apply_state.pending_tracking_saves.push_back(by_id);
    // Pending rows from before the move would bring the old paths back when saved. a/b goes by its
    // path and elsewhere by its id; a/bc matches neither and stays.
    vault_sync_filter_pending_saves_after_relocation(
        apply_state, out.removed_paths, QStringLiteral("obj-b"));
    ASSERT_EQ(apply_state.pending_tracking_saves.size(), 1u);
    EXPECT_EQ(apply_state.pending_tracking_saves[0].relative_path, QStringLiteral("a/bc"));
}

} // namespace vault_sync_apply_test
