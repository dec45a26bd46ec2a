/*
 * Runs the vault sync planner on hand-built inputs and checks what it decides when folders have
 * been deleted in the vault. A PlanInputBuilder describes the local scan, the vault tree, the
 * tracked rows and the tombstones. run_through then carries that input as far as the folder
 * deletion stage, and the resulting state is compared with expected values, either as plan text or
 * through its path and id sets. One test calls plan_sync instead, because its outcome depends on
 * what the later stages do with the files inside a deleted folder. The tests share no mutable
 * state, so they can run in any order.
 */
#include "plan_input_builder.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_folder_deletions_test {

using vault_sync_planner_testing::describe_stage_plan;
using vault_sync_planner_testing::joined;
using vault_sync_planner_testing::plan_text;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::run_through;
using vault_sync_planner_testing::Through;

// First line of the rendered plan. Matching it along with the actions means a stage that defers a
// transfer or asks for a follow-up fails the case even when its actions are right.
const char *const kInStep = "deferred_uploads=0 deferred_downloads=0 follow_up=0";

// One row of the table below. The input is a function rather than a value, so a case is built
// inside the loop, once its name has been put on the trace.
struct StageCase
{
    const char *name;
    std::function<PlanInput()> input;
    std::vector<const char *> plan; // after the counters line
};

// Puts the counters line in front of the case's own lines. An empty plan therefore still expects
// one line of text, which states that the stage planned no action at all.
QStringList expected_lines(const StageCase &c)
{
    QStringList lines{QString::fromLatin1(kInStep)};
    for (const char *line : c.plan) {
        lines.append(QString::fromUtf8(line));
    }
    return lines;
}

// Flags the row as if an earlier run had saved the deletion. The comparison is by exact spelling
// even when the input is case-insensitive, and a path that matches no row changes nothing without
// any error, so the spelling given here must be that of the tracked row.
void mark_deleted(PlanInput &in, const QString &path)
{
    for (VaultSyncTrackedRow &row : in.tracked_items) {
        if (row.relative_path == path) {
            row.deleted = true;
        }
    }
}

// A deletion root comes from a folder tombstone or from a tracked folder row already marked
// deleted. Roots inside another root are dropped, since moving the outer tree takes them along. A
// remaining root normally gives two actions in a fixed order: SaveTracking with the deleted row,
// then TrashLocalTree. The save is left out when the row was deleted before the run. The cases
// with an empty plan are the ones where nothing may be moved.
TEST(VaultSyncPlannerFolderDeletions, DeletedVaultFoldersGoToTheSyncTrashFromTheirTopmostRoot)
{
    const StageCase cases[] = {
        {"a folder tombstone over a tracked folder",
         [] {
             // The tracked file a/f.txt gets no action of its own here: the tree action for a
             // covers everything below it.
             return PlanInputBuilder()
                 .local_dir(QStringLiteral("a"))
                 .local_file(QStringLiteral("a/f.txt"))
                 .tracked_folder(QStringLiteral("a"))
                 .tracked_file(QStringLiteral("a/f.txt"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .build();
         },
         {"SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"nested roots keep only the topmost",
         [] {
             // Rows and tombstones are added out of order, with the deepest tombstone first, so a
             // planner that kept the first root it met would fail. Of a/b/c, a/b and a, the last
             // contains the other two and alone is saved and trashed. No local folder is listed in
             // this input, which shows that the stage plans the move without finding the folder in
             // the scan.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a/b/c"))
                 .tracked_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("a/b"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a/b/c"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a/b"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .build();
         },
         {"SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"a tombstone nothing tracks yields no root",
         [] { return PlanInputBuilder().local_dir(QStringLiteral("x")).tombstone(QStringLiteral("folder"), QStringLiteral("x")).build(); },
         {}},
        {"an untracked folder is found through a tracked child",
         [] {
             // There is no row for a/b itself, just one for a file below it. That is enough to
             // prove the folder was synced, and the expected row is a folder row made for a/b,
             // with kind=folder and fp=dir, not a copy of the file's.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("a/b/c.txt"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a/b"))
                 .build();
         },
         {"SaveTracking a/b local=a/b row{root=root-1 path=a/b local=a/b id=id:a/b parent=id:a kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree a/b local=a/b local_path=@/a/b trash=@/.vorlenfile-sync/trash/S/a/b name=b object=id:a/b row{root=root-1 path=a/b local=a/b id=id:a/b parent=id:a kind=folder fp=dir deleted updated=NOW}"}},
        {"a tombstone and a deleted row of one folder make one root",
         [] {
             // Two sources name the same folder, and the plan must hold one trash action, not two.
             // The row is already deleted, so no save is planned. The old time 7 must not reach
             // the action: its row is expected to carry the time of this run.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .with([](PlanInput &in) { in.tracked_items[0].updated_at = 7; mark_deleted(in, QStringLiteral("a")); })
                 .build();
         },
         {"TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"case-insensitive: a root inside another by case only is dropped",
         [] {
             // Folded, docs/x lies below Docs, so it is a nested root and disappears. The next
             // case has the same rows and tombstones without the flag and expects four actions
             // instead of two.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("Docs"))
                 .tracked_folder(QStringLiteral("docs/x"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("Docs"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("docs/x"))
                 .with([](PlanInput &in) { in.case_insensitive = true; })
                 .build();
         },
         {"SaveTracking Docs local=Docs row{root=root-1 path=Docs local=Docs id=id:Docs parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree Docs local=Docs local_path=@/Docs trash=@/.vorlenfile-sync/trash/S/Docs name=Docs object=id:Docs row{root=root-1 path=Docs local=Docs id=id:Docs parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"case-sensitive: the same two folders are two roots",
         [] {
             // By exact spelling docs/x has nothing to do with Docs, and both are topmost. The
             // save of a root stands directly before its own trash action; the saves are not
             // gathered at the front.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("Docs"))
                 .tracked_folder(QStringLiteral("docs/x"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("Docs"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("docs/x"))
                 .build();
         },
         {"SaveTracking Docs local=Docs row{root=root-1 path=Docs local=Docs id=id:Docs parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree Docs local=Docs local_path=@/Docs trash=@/.vorlenfile-sync/trash/S/Docs name=Docs object=id:Docs row{root=root-1 path=Docs local=Docs id=id:Docs parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "SaveTracking docs/x local=docs/x row{root=root-1 path=docs/x local=docs/x id=id:docs/x parent=id:docs kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree docs/x local=docs/x local_path=@/docs/x trash=@/.vorlenfile-sync/trash/S/docs/x name=x object=id:docs/x row{root=root-1 path=docs/x local=docs/x id=id:docs/x parent=id:docs kind=folder fp=dir deleted updated=NOW}"}},
        {"reconciling vault deletions is off: saved, then skipped",
         [] {
             // The switch governs the local tree, not the bookkeeping. The row is still saved as
             // deleted, and a Skip with its reason takes the place of the move.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "Skip a local=a local_path=@/a reason=remote-folder-delete-reconcile-disabled row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"a transfer below one root holds that root only",
         [] {
             // The active path a/b/f.bin lies two levels below a and has no row or scan entry, so
             // the hold has to come from comparing path prefixes, not from looking up a known
             // child. Root c has no transfer below it and is trashed in the same run.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("c"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("c"))
                 .with([](PlanInput &in) { in.active_transfer_paths = {QStringLiteral("a/b/f.bin")}; })
                 .build();
         },
         {"SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "Skip a local=a local_path=@/a reason=remote-folder-delete-transfer-active row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "SaveTracking c local=c row{root=root-1 path=c local=c id=id:c parent=root-folder kind=folder fp=dir deleted updated=NOW}",
          "TrashLocalTree c local=c local_path=@/c trash=@/.vorlenfile-sync/trash/S/c name=c object=id:c row{root=root-1 path=c local=c id=id:c parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"a deleted row brought back from the Vault Trash is live again",
         [] {
             // The row is deleted, yet its id is among the pending delete roots, and that turns
             // the deletion round: the row is saved as live and nothing is trashed.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .with([](PlanInput &in) {
                     mark_deleted(in, QStringLiteral("a"));
                     // Set so that the saved row can show which flags change: the expected text
                     // has conflict but no longer deleted. Reviving a row must not wipe its other
                     // state.
                     in.tracked_items[0].conflict = true;
                     in.pending_delete_root_ids = {QStringLiteral("id:a")};
                 })
                 .build();
         },
         {"SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir conflict updated=NOW}"}},
        {"a deleted row whose folder is still in the vault tree",
         [] {
             // A deleted row alone is not enough to move a folder. While the vault tree still
             // lists it, the stage leaves both the local tree and the row as they are.
             return PlanInputBuilder()
                 .remote_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("a"))
                 .with([](PlanInput &in) { mark_deleted(in, QStringLiteral("a")); })
                 .build();
         },
         {}},
        {"a row already saved as deleted is trashed again without a new save",
         [] {
             // No tombstone is given, so the deleted row is the sole source of the root. This lets
             // a folder that is still on disk after its deletion was recorded go to the trash on a
             // later run.
             return PlanInputBuilder()
                 .local_dir(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("a"))
                 .with([](PlanInput &in) { mark_deleted(in, QStringLiteral("a")); })
                 .build();
         },
         {"TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"case-insensitive: a tracked file spelled otherwise holds the deleted folder's place and stays",
         [] {
             // On a case-insensitive disk docs and Docs are one place. Moving docs to the trash
             // would take the live file Docs with it, so the root is given up.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("docs"))
                 .synced_file(QStringLiteral("Docs"))
                 .with([](PlanInput &in) {
                     // The exact comparison in mark_deleted matters here: the folder row becomes
                     // deleted while the file row Docs stays live and can hold the place.
                     mark_deleted(in, QStringLiteral("docs"));
                     in.case_insensitive = true;
                 })
                 .build();
         },
         {}},
        {"case-insensitive: a vault file spelled otherwise holds the deleted folder's place and stays",
         [] {
             // The same protection when the file has no tracked row yet and is known from the
             // vault tree alone. Checking tracked rows would not be enough.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("report.txt"))
                 .remote_file(QStringLiteral("Report.txt"))
                 .with([](PlanInput &in) {
                     mark_deleted(in, QStringLiteral("report.txt"));
                     in.case_insensitive = true;
                 })
                 .build();
         },
         {}},
        {"case-insensitive: the deleted folder under another spelling of its own is still trashed",
         [] {
             // What occupies the place is the folder itself, spelled Docs on disk and docs in the
             // row. The check for another occupant must not mistake it for a stranger. The planned
             // paths use the row's spelling.
             return PlanInputBuilder()
                 .local_dir(QStringLiteral("Docs"))
                 .tracked_folder(QStringLiteral("docs"))
                 .with([](PlanInput &in) {
                     mark_deleted(in, QStringLiteral("docs"));
                     in.case_insensitive = true;
                 })
                 .build();
         },
         {"TrashLocalTree docs local=docs local_path=@/docs trash=@/.vorlenfile-sync/trash/S/docs name=docs object=id:docs row{root=root-1 path=docs local=docs id=id:docs parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"case-sensitive: the file spelled otherwise is another name and the folder is trashed",
         [] {
             // Without the case flag Docs is a separate path, so the live file is no obstacle and
             // the folder docs can be moved without touching it.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("docs"))
                 .synced_file(QStringLiteral("Docs"))
                 .with([](PlanInput &in) { mark_deleted(in, QStringLiteral("docs")); })
                 .build();
         },
         {"TrashLocalTree docs local=docs local_path=@/docs trash=@/.vorlenfile-sync/trash/S/docs name=docs object=id:docs row{root=root-1 path=docs local=docs id=id:docs parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"without the tombstone protocol only deleted rows count",
         [] {
             // Protocol version 0 makes the planner ignore the tombstone for a, which is therefore
             // neither saved nor trashed. Folder b goes because its own row says so.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("b"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                 .with([](PlanInput &in) {
                     in.tombstone_protocol_version = 0;
                     mark_deleted(in, QStringLiteral("b"));
                 })
                 .build();
         },
         {"TrashLocalTree b local=b local_path=@/b trash=@/.vorlenfile-sync/trash/S/b name=b object=id:b row{root=root-1 path=b local=b id=id:b parent=root-folder kind=folder fp=dir deleted updated=NOW}"}},
        {"a damaged row whose path leaves its folder or enters the control folder is no root",
         [] {
             // Three rows that would be dangerous as roots. Taken literally, a/.. is the sync root
             // itself, so trashing it would move everything. The second is the directory the
             // trashed trees are moved into. The third has a harmless vault path and a bad local
             // one, so both paths of a row have to be checked.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a/.."))
                 .tracked_folder(QStringLiteral(".vorlenfile-sync/trash"))
                 .tracked_folder(QStringLiteral("b"))
                 .with([](PlanInput &in) {
                     for (VaultSyncTrackedRow &row : in.tracked_items) {
                         row.deleted = true;
                     }
                     // Index 2 is the row for b, following the order of the tracked_folder calls
                     // above. Its local path climbs above the sync root while its vault path stays
                     // b.
                     in.tracked_items[2].set_local_relative_path(QStringLiteral("b/../.."));
                 })
                 .build();
         },
         {}},
        {"tombstones without an id or of an unknown kind are passed over",
         [] {
             // The first tombstone's id is two spaces, which counts as no id; the second has an id
             // but a kind that is neither file nor folder. Neither may mark the tracked folder a
             // as deleted, although both carry its path.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .tombstone(QStringLiteral("folder"), QStringLiteral("a"), QStringLiteral("  "))
                 .tombstone(QStringLiteral("symlink"), QStringLiteral("a"))
                 .remote_folder(QStringLiteral("a"))
                 .build();
         },
         {}},
    };
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = c.input();
        // Stopping after this stage keeps the actions of later stages out of the text, so an empty
        // plan speaks for folder deletions alone.
        const planner::PlannerState state = run_through(input, Through::FolderDeletions);
        EXPECT_EQ(plan_text(describe_stage_plan(state)), plan_text(expected_lines(c)));
    }
}

// Checks the sets that the stage leaves in the state, rather than its actions. A tombstone can be
// recorded by id without its folder counting as vanished or becoming a root, and the four
// tombstones below separate these outcomes.
TEST(VaultSyncPlannerFolderDeletions, TombstoneIndexesRecordKindsAndVanishedFolders)
{
    // The kinds FILE and Directory show that kinds are matched without regard to case and that a
    // directory counts as a folder. Of the three folder tombstones, still-here exists on disk and
    // reused is now the path of a vault folder with another id, so gone is the one that has
    // vanished. It is also the one with a tracked row, and so the sole deletion root.
    const PlanInput input = PlanInputBuilder()
                                .local_dir(QStringLiteral("still-here"))
                                .remote_folder(QStringLiteral("reused"), QStringLiteral("id-new"))
                                .tracked_folder(QStringLiteral("gone"))
                                .tombstone(QStringLiteral("FILE"), QStringLiteral("f.txt"))
                                .tombstone(QStringLiteral("Directory"), QStringLiteral("gone"))
                                .tombstone(QStringLiteral("folder"), QStringLiteral("still-here"))
                                .tombstone(QStringLiteral("folder"), QStringLiteral("reused"))
                                .build();
    const planner::PlannerState state = run_through(input, Through::FolderDeletions);
    EXPECT_EQ(joined(state.file_tombstone_ids), QStringLiteral("id:f.txt"));
    EXPECT_EQ(joined(state.folder_tombstone_ids), QStringLiteral("id:gone,id:reused,id:still-here"));
    // An entry holds two paths joined by a bar; here they are the same.
    EXPECT_EQ(joined(state.tombstoned_folder_paths), QStringLiteral("gone|gone"));
    EXPECT_EQ(joined(state.deleted_folder_root_paths), QStringLiteral("gone"));
    // The size and the membership check together pin the set to exactly this one path.
    EXPECT_EQ(state.tracking_saved_paths.size(), 1);
    EXPECT_TRUE(state.tracking_saved_paths.contains(QStringLiteral("gone")));
}

// A tombstone says that an item is gone, not that its path is free. When a vault item with another
// id has taken the path, reporting the folder as vanished would be wrong for the new occupant.
TEST(VaultSyncPlannerFolderDeletions, AFolderPathTakenByAnotherVaultItemIsNotReportedAsVanished)
{
    struct Case
    {
        const char *name;
        bool case_insensitive;
        const char *other_path; // a vault folder of another id, or of the tombstone's own
        const char *other_id;
        // The expected entry, or an empty text when the folder must not be reported.
        const char *vanished;
    };
    // The builder forms a tombstone's id from its path, so the tombstone for Gone has id:Gone. A
    // vault folder with that id is the tombstone's own item and does not block the report, while
    // id-other does. The last two rows differ in the case flag: gone takes the place of Gone when
    // case is ignored and is an unrelated path otherwise.
    const Case cases[] = {
        {"another item at the vault path", false, "Gone", "id-other", ""},
        {"the same item still listed at the path", false, "Gone", "id:Gone", "Gone|Gone"},
        {"insensitive: another item at the local path by case", true, "gone", "id-other", ""},
        {"sensitive: a name differing by case is another path", false, "gone", "id-other", "Gone|Gone"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = PlanInputBuilder()
                                    .remote_folder(QString::fromUtf8(c.other_path), QString::fromUtf8(c.other_id))
                                    .tombstone(QStringLiteral("folder"), QStringLiteral("Gone"))
                                    .with([&](PlanInput &in) { in.case_insensitive = c.case_insensitive; })
                                    .build();
        const planner::PlannerState state = run_through(input, Through::FolderDeletions);
        EXPECT_EQ(joined(state.tombstoned_folder_paths), QString::fromUtf8(c.vanished));
    }
}

TEST(VaultSyncPlannerFolderDeletions, SavedRowsCarryTheTrimmedRootIdAndTheTrackedPaths)
{
    // The tombstone's own paths could not be read: the tracked row still names the folder.
    const PlanInput input = PlanInputBuilder()
                                .tracked_folder(QStringLiteral("a"))
                                .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                                .with([](PlanInput &in) {
                                    // The input and the row pad the same root id differently, so
                                    // comparing them untrimmed would find no match and lose the
                                    // row. The expected rows print the trimmed root-1.
                                    in.sync_root_id = QStringLiteral("  root-1 ");
                                    in.tracked_items[0].set_sync_root_id(QStringLiteral("root-1 "));
                                    // With both paths cleared, the id is the one link left between
                                    // the tombstone and its row, and the paths in the plan must
                                    // come from the row.
                                    in.tombstones[0].relative_path.clear();
                                    in.tombstones[0].local_relative_path.clear();
                                })
                                .build();
    const planner::PlannerState state = run_through(input, Through::FolderDeletions);
    EXPECT_EQ(plan_text(describe_stage_plan(state)),
              plan_text(QStringList{
                  QString::fromLatin1(kInStep),
                  QStringLiteral("SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}"),
                  QStringLiteral("TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir deleted updated=NOW}")}));
    // The vanished set is filled from the tombstone's own paths, so it stays empty even though the
    // folder is found and trashed.
    EXPECT_TRUE(state.tombstoned_folder_paths.isEmpty());
}

TEST(VaultSyncPlannerFolderDeletions, AVaultFolderDeletedOverANewLocalFileSendsTheFileUpAgain)
{
    // The new file is inside the deleted folder. It once left with the folder into the sync
    // trash, gone from the vault and the other device; now it goes up again into the folder
    // made anew, and only the file the vault saw follows the deletion.
    const PlanInput input = PlanInputBuilder()
                                .local_dir(QStringLiteral("a"))
                                .local_file(QStringLiteral("a/old.txt"))
                                .local_file(QStringLiteral("a/new.txt"), 9, 5000)
                                .tracked_folder(QStringLiteral("a"))
                                .tracked_file(QStringLiteral("a/old.txt"))
                                .tombstone(QStringLiteral("folder"), QStringLiteral("a"))
                                .tombstone(QStringLiteral("file"), QStringLiteral("a/old.txt"))
                                .build();
    // The full planner is needed here: whether a is moved as a whole or file by file depends on
    // the untracked a/new.txt, and the upload is planned outside the folder stage.
    const Plan first = plan_sync(input);
    // No TrashLocalTree for a is expected, since that would carry new.txt away. The order matters
    // too: a must exist in the vault before the upload that names it as parent_path. The row of
    // old.txt appears with its earlier time and without the deleted flag, unlike the rows in the
    // folder actions above.
    EXPECT_EQ(plan_text(vault_sync_planner_testing::describe_plan(first)),
              plan_text(QStringList{
                  QString::fromLatin1(kInStep),
                  QStringLiteral("TrashLocalFile a/old.txt local=a/old.txt local_path=@/a/old.txt trash=@/.vorlenfile-sync/trash/S/a/old.txt row{root=root-1 path=a/old.txt local=a/old.txt id=id:a/old.txt parent=id:a kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}"),
                  QStringLiteral("CreateRemoteFolder a local=a name=a parent_id=root-folder"),
                  QStringLiteral("Upload a/new.txt local=a/new.txt local_path=@/a/new.txt name=new.txt parent_path=a")}));
    // Equal inputs, equal plans.
    EXPECT_EQ(plan_text(vault_sync_planner_testing::describe_plan(plan_sync(input))),
              plan_text(vault_sync_planner_testing::describe_plan(first)));
}

// Without the tombstone protocol, absence from the vault tree is the only sign of a deletion. The
// stage records such folders as inferred missing and plans nothing for them yet.
TEST(VaultSyncPlannerFolderDeletions, FoldersMissingWithoutTombstonesArePresumedDeleted)
{
    struct Case
    {
        const char *name;
        bool remote_tree_has_a;
        bool reconcile;
        // Not simply whether the vault lists anything: the last case has no vault items either,
        // yet expects false because reconciling is off.
        bool snapshot_empty;
        // Folders only, in sorted order. The tracked file a/b/f.txt is missing from the vault as
        // well but does not appear. With the vault still holding a, the list shrinks from a,a/b to
        // a/b.
        const char *inferred;
    };
    const Case cases[] = {
        {"an empty vault tree", false, true, true, "a,a/b"},
        {"the vault still has the outer folder", true, true, false, "a/b"},
        {"reconciling vault deletions is off", false, false, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Kept as a variable because the vault folder is added for just one of the cases, after
        // the common part.
        PlanInputBuilder builder;
        builder.tracked_folder(QStringLiteral("a"))
            .tracked_folder(QStringLiteral("a/b"))
            .tracked_file(QStringLiteral("a/b/f.txt"))
            .with([&](PlanInput &in) {
                in.tombstone_protocol_version = 0;
                in.remote_delete_reconcile = c.reconcile;
            });
        if (c.remote_tree_has_a) {
            builder.remote_folder(QStringLiteral("a"));
        }
        const PlanInput input = builder.build();
        const planner::PlannerState state = run_through(input, Through::FolderDeletions);
        EXPECT_EQ(state.remote_snapshot_empty, c.snapshot_empty);
        EXPECT_EQ(joined(state.inferred_missing_folder_paths), QString::fromUtf8(c.inferred));
        // These folders are presumed deleted, so they must not also appear among the missing
        // tracked ones. The next test, which leaves the protocol version alone, expects
        // untombstoned folders in this second set instead.
        EXPECT_TRUE(state.missing_tracked_folder_paths.isEmpty());
        EXPECT_TRUE(state.plan.actions.isEmpty());
    }
}

// The index maps a folder path to its vault id. It takes in the folders of the vault tree, and a
// tracked folder the tree lacks when something still uses it, as the transfer below busy does.
TEST(VaultSyncPlannerFolderDeletions, FolderIdsComeFromTheTreeAndFromTrackedFoldersInUse)
{
    // Each folder stands for one outcome: live is in the tree, busy is missing from it but in use,
    // idle is a deletion root, and live/under-deleted is missing and unused. The first two reach
    // the index; the second and the last are reported as missing.
    const PlanInput input = PlanInputBuilder()
                                .remote_folder(QStringLiteral("live"))
                                .tracked_folder(QStringLiteral("busy"))
                                .tracked_folder(QStringLiteral("idle"))
                                .tracked_folder(QStringLiteral("live/under-deleted"))
                                .tombstone(QStringLiteral("folder"), QStringLiteral("idle"))
                                .with([](PlanInput &in) {
                                    in.active_transfer_paths = {QStringLiteral("busy/upload.bin")};
                                    // Two content paths go in and one comes out: ./m.txt is
                                    // normalised to m.txt and the blank one is dropped.
                                    in.content_matches = {QStringLiteral("./m.txt"), QStringLiteral("")};
                                })
                                .build();
    const planner::PlannerState state = run_through(input, Through::FolderDeletions);
    QStringList index;
    // Taking the keys in sorted order gives a text that does not depend on how the index stores
    // them.
    for (const QString &path : planner::sorted_keys(state.folder_id_index)) {
        index.append(path + u'=' + state.folder_id_index.value(path));
    }
    // The first entry has an empty path: the sync root itself, mapped to root-folder. Without it,
    // an item at the top level would find no parent id here.
    EXPECT_EQ(index.join(u','), QStringLiteral("=root-folder,busy=id:busy,live=id:live"));
    // Tracked folders the tree lacks, outside every deletion root.
    EXPECT_EQ(joined(state.missing_tracked_folder_paths), QStringLiteral("busy,live/under-deleted"));
    EXPECT_EQ(joined(state.content_matches), QStringLiteral("m.txt"));
}

// A first sync's last pass confirms every file it uploaded: a set of paths already normalised is
// the input's own, shared rather than built again beside it; one path to normalise, or a blank
// one, makes a set of its own.
TEST(VaultSyncPlannerFolderDeletions, NormalisedContentSetsAreTheInputsOwn)
{
    struct Case
    {
        QStringList matches;
        const char *kept;
        bool shared;
    };
    const Case cases[] = {
        {{QStringLiteral("a.txt"), QStringLiteral("d/b.txt")}, "a.txt,d/b.txt", true},
        {{QStringLiteral("a.txt"), QStringLiteral("d//b.txt")}, "a.txt,d/b.txt", false},
        {{QStringLiteral("a.txt"), QString()}, "a.txt", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kept);
        // Copying a QSet shares its table until one copy is changed. This local set and the input
        // both stay alive until the checks below, so a table taken over from the input has more
        // than one owner at that point.
        const QSet<QString> matches(c.matches.cbegin(), c.matches.cend());
        const PlanInput input = PlanInputBuilder()
                                    .with([&](PlanInput &in) {
                                        // Both sets get the same paths so that one table of cases
                                        // covers the normalising of each.
                                        in.content_matches = matches;
                                        in.content_differs = matches;
                                    })
                                    .build();
        planner::PlannerState state = run_through(input, Through::FolderDeletions);
        EXPECT_EQ(joined(state.content_matches), QString::fromUtf8(c.kept));
        EXPECT_EQ(joined(state.content_differs), QString::fromUtf8(c.kept));
        // Shared with the input (and the test's copy), the table is not the set's alone.
        EXPECT_EQ(!state.content_matches.isDetached(), c.shared);
    }
}

} // namespace vault_sync_planner_folder_deletions_test
} // namespace vorlen::desktop::vault_sync
