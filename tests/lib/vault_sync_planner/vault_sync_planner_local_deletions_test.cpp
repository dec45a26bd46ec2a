/*
 * Checks how the sync planner turns files and folders that vanished from the local scan into
 * deletions in the vault. Most tests build a PlanInput with PlanInputBuilder, run the planner's
 * stages up to local deletions and compare the described state with expected text. Others call the
 * two deletion stages directly, fill a PlannerState by hand to probe its path claims, or run the
 * whole planner. Stage order matters throughout: relocation stages may take a row before the
 * deletion stages see it, folders are decided before loose files, and what the deletion stages
 * take charge of is recorded in the state for later stages.
 */
#include "plan_case_table.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_local_deletions_test {

using vault_sync_planner_testing::describe_plan;
using vault_sync_planner_testing::describe_stage_plan;
using vault_sync_planner_testing::joined;
using vault_sync_planner_testing::kNowMs;
using vault_sync_planner_testing::plan_text;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::run_through;
using vault_sync_planner_testing::Through;

using StageCase = vault_sync_planner_testing::PlanCase;

// Every row of the input was first seen missing that many milliseconds before the pass.
std::function<void(PlanInput &)> missing_for(std::int64_t ms)
{
    // Overwrites the missing time of each row, so the cases chain it after the rows have been
    // added. kNowMs is 1800000000000 here, so missing_for(1500) gives 1799999998500, the number in
    // the expected rows. Without this modifier a row has no missing time and counts as a first
    // sighting.
    return [ms](PlanInput &in) {
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            row.local_missing_since_ms = kNowMs - ms;
        }
    };
}

// A tracked file deleted locally: still in the vault and tracked, gone from the scan.
PlanInputBuilder deleted_file(const QString &path)
{
    // No local_file call is made, and that absence is the deletion. A case that adds a local_file
    // or local_dir on top describes something still standing on disk, at this path or another one.
    PlanInputBuilder builder;
    builder.remote_file(path).tracked_file(path);
    return builder;
}

// The wait is measured from the time saved in the row, so a deletion takes at least two passes:
// one that records the time and asks for a follow-up, and a later one that acts. The limit is
// inclusive, as 1499 ms still waits and 1500 ms deletes.
TEST(VaultSyncPlannerLocalDeletions, DeletionsReachTheVaultTrashOnlyAfterTheGracePeriod)
{
    // The first expected line sums up the state, and each further line is one action. A case with
    // just the summary line therefore asserts that the stages planned nothing, not even a Skip,
    // which is a different result from a Skip with a reason.
    const StageCase cases[] = {
        {"first sighting: the time is recorded and a follow-up asked for",
         [] { return deleted_file(QStringLiteral("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "SaveTracking a.txt local=a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=NOWMS updated=NOW}"}},
        {"missing for 1499 ms: still waiting",
         [] { return deleted_file(QStringLiteral("a.txt")).with(missing_for(1499)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1"}},
        {"missing for 1500 ms: sent to the Vault Trash",
         [] { return deleted_file(QStringLiteral("a.txt")).with(missing_for(1500)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"a vault that cannot delete for us: skipped on every pass",
         [] {
             // Protocol version 0 turns the deletion into a Skip. The row in that Skip keeps its
             // missing time and no follow-up is requested, so a later pass with the same input
             // comes to the same answer.
             return deleted_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.mutation_protocol_version = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-delete-server-unsupported remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"a transfer at the file's path",
         [] {
             // The deletion is due, but a transfer is running at the same path. The result is a
             // Skip that carries the same source, object and row data as the DeleteRemote would,
             // with only the action and the reason changed.
             return deleted_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.active_transfer_paths = {QStringLiteral("a.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-delete-transfer-active remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"an unresolved intent on the file leaves it alone",
         [] {
             // Intents are matched by object id, not by path. Unlike the active transfer above,
             // this yields no action at all, so nothing in the plan reports that the file was held
             // back.
             return deleted_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.pending_intent_object_ids = {QStringLiteral("id:a.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a vault revision this device has not seen is never sent to the Vault Trash",
         [] {
             // The vault holds size 5 at version 2, while the row keeps the builder's default
             // version. Deleting here would throw away content that this device never downloaded,
             // so the row gets no action even though its waiting time is over.
             return PlanInputBuilder()
                 .remote_file(QStringLiteral("a.txt"), 5, 2)
                 .tracked_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"this device's own upload awaiting its version takes the vault's version",
         [] {
             // A row at version 0 has no vault version of its own yet. Size 3 agrees on both
             // sides, so the vault's version 4 is adopted, and the row printed in the DeleteRemote
             // reads v=4 instead of 0. This is what separates the case from the unseen revision
             // above, where the row already had a version and the vault had moved past it.
             return PlanInputBuilder()
                 .remote_file(QStringLiteral("a.txt"), 3, 4)
                 .tracked_file(QStringLiteral("a.txt"), 3, 1000, 0)
                 .with(missing_for(1500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a.txt local=a.txt src=a.txt src_local=a.txt local_path=@/a.txt name=a.txt object=id:a.txt delete_local=a.txt reason=local-deleted-vault-trash remote{id=id:a.txt parent=root-folder kind=file size=3 v=4} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 v=4 updated=1799996400}"}},
        {"the vault file moved under another parent: the inbound move takes the row first",
         [] {
             // The fourth argument gives the vault file under elsewhere the object id that the row
             // for a.txt holds, which makes it the same item at a new path. The relocation stage
             // runs earlier and claims the row, so the plan has its TrashLocalFile and no
             // DeleteRemote, although the local file has been gone for 1500 ms.
             return PlanInputBuilder()
                 .remote_folder(QStringLiteral("elsewhere"))
                 .remote_file(QStringLiteral("elsewhere/a.txt"), 3, 1, QStringLiteral("id:a.txt"))
                 .tracked_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt object=id:a.txt reason=remote-relocation-local-replacement remote{id=id:a.txt parent=id:elsewhere kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"the file stands where its vault item now maps: the inbound move is blocked there first",
         [] {
             // The vault path stays a.txt but its local name becomes mapped.txt, and a file
             // already stands there. The relocation stage reports the collision and asks for a
             // follow-up. The deletion stage must not add a DeleteRemote for the same row.
             return deleted_file(QStringLiteral("a.txt"))
                 .local_file(QStringLiteral("mapped.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("a.txt")].local_relative_path = QStringLiteral("mapped.txt");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a.txt local=a.txt local_path=@/a.txt target=@/mapped.txt name=a.txt reason=remote-relocation-destination-collision remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"the vault file's parent changed at the same path: left to the later stages",
         [] {
             // Only the parent id changes; the path a.txt still matches the row. A changed parent
             // means the vault item is no longer where this device last knew it, so the missing
             // local file is not taken as grounds to delete it.
             return deleted_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("a.txt")].item.edit().parent_object_id = QStringLiteral("id:elsewhere");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a second row of the vault item is at the place it now maps, where the file stands: no deletion",
         [] {
             // Both rows carry id:a.txt. The one at a.txt is gone, but the one at mapped.txt
             // matches a file on disk, so the vault item still has a local copy. Deleting by the
             // first row alone would remove the vault item behind a file the user still has.
             return deleted_file(QStringLiteral("a.txt"))
                 .local_file(QStringLiteral("mapped.txt"))
                 .tracked_file(QStringLiteral("mapped.txt"), 3, 1000, 1, QStringLiteral("id:a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("a.txt")].local_relative_path = QStringLiteral("mapped.txt");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"two rows of one vault item, both gone from the scan: which was the item is unknown, nothing is deleted",
         [] {
             // Here neither row has a local file left. A shared object id still blocks the
             // deletion, because a DeleteRemote names one row and one path and nothing shows which
             // of the two stood for the item.
             return deleted_file(QStringLiteral("a.txt"))
                 .tracked_file(QStringLiteral("b.txt"), 3, 1000, 1, QStringLiteral("id:a.txt"))
                 .with(missing_for(1500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a read-only root never deletes in the vault",
         [] {
             // The waiting time is over and nothing else stands in the way, so read_only alone
             // accounts for the empty plan.
             return deleted_file(QStringLiteral("a.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.read_only = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"restoring local deletions plans nothing here, not even a follow-up",
         [] {
             // There is no missing_for here on purpose: the row is a first sighting, which in the
             // first case gives a SaveTracking and follow_up=1. With restore_local_deletes set,
             // neither appears, so the waiting time is not even started.
             return deleted_file(QStringLiteral("a.txt"))
                 .with([](PlanInput &in) { in.restore_local_deletes = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    // The trace names the case in any failure, since the cases share one assertion. The input is
    // kept in a named local so that it outlives the state built from it.
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = c.input();
        const planner::PlannerState state = run_through(input, Through::LocalDeletions);
        EXPECT_EQ(plan_text(describe_stage_plan(state)), plan_text(vault_sync_planner_testing::case_lines(c)));
    }
}

// A deleted tree: folders with identities, every item still in the vault, nothing on disk.
PlanInputBuilder deleted_tree(std::initializer_list<const char *> folders, std::initializer_list<const char *> files)
{
    // Identities are numbered in the order the folders are listed, starting at 1. For {"a/b/c",
    // "a", "a/b"} the folder a is second and gets v1:1:2:0, so reordering the list changes the
    // ident in the expected rows. File rows are given no identity.
    PlanInputBuilder builder;
    int inode = 1;
    for (const char *folder : folders) {
        const QString path = QString::fromUtf8(folder);
        builder.remote_folder(path).tracked_folder(path, QStringLiteral("v1:1:%1:0").arg(inode++));
    }
    for (const char *file : files) {
        builder.remote_file(QString::fromUtf8(file)).tracked_file(QString::fromUtf8(file));
    }
    return builder;
}

// A folder goes as one action only if everything the vault holds below it may go as well. One
// protected or unknown item inside breaks that up: the folder and the folders above that item
// stay, and the remaining known files are deleted one by one.
TEST(VaultSyncPlannerLocalDeletions, DeletedFoldersGoAsOneActionPerTopmostFolder)
{
    // Being below a folder means sharing its path up to a slash, not just its leading characters:
    // a/bc begins with the text a/b but is its sibling, so both get their own DeleteRemote. In
    // that case the parent a exists on disk, which keeps the two from being folded into one action
    // for a.
    const StageCase cases[] = {
        {"three levels of folders and their files: one action for the top",
         [] {
             // The folders are listed deepest first on purpose, to show that the topmost one is
             // found whatever the row order. The two files and the folders a/b and a/b/c get no
             // lines of their own, as the action for a covers them.
             return deleted_tree({"a/b/c", "a", "a/b"}, {"a/x.txt", "a/b/c/y.txt"}).with(missing_for(2000)).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a local=a src=a src_local=a local_path=@/a name=a object=id:a delete_local=a reason=local-deleted-vault-trash remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:2:0 missing=1799999998000 updated=1799996400}"}},
        {"first sighting of a folder: one save for the top, none for what it holds",
         [] { return deleted_tree({"a", "a/b"}, {"a/b/y.txt"}).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "SaveTracking a local=a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:1:0 missing=NOWMS updated=NOW}"}},
        {"a/b does not cover a/bc",
         [] { return deleted_tree({"a/bc", "a/b"}, {}).local_dir(QStringLiteral("a")).with(missing_for(2000)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a/b local=a/b src=a/b src_local=a/b local_path=@/a/b name=b object=id:a/b delete_local=a/b reason=local-deleted-vault-trash remote{id=id:a/b parent=id:a kind=folder} row{root=root-1 path=a/b local=a/b id=id:a/b parent=id:a kind=folder fp=dir ident=v1:1:2:0 missing=1799999998000 updated=1799996400}",
          "DeleteRemote a/bc local=a/bc src=a/bc src_local=a/bc local_path=@/a/bc name=bc object=id:a/bc delete_local=a/bc reason=local-deleted-vault-trash remote{id=id:a/bc parent=id:a kind=folder} row{root=root-1 path=a/bc local=a/bc id=id:a/bc parent=id:a kind=folder fp=dir ident=v1:1:1:0 missing=1799999998000 updated=1799996400}"}},
        {"a transfer anywhere below the folder",
         [] {
             // The transfer's path a/deep/up.bin has neither a row nor a vault item, so the check
             // must compare the path itself with the folder's and not look the transfer up among
             // known items.
             return deleted_tree({"a"}, {})
                 .with(missing_for(2000))
                 .with([](PlanInput &in) { in.active_transfer_paths = {QStringLiteral("a/deep/up.bin")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a src=a src_local=a local_path=@/a name=a object=id:a delete_local=a reason=local-delete-transfer-active remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:1:0 missing=1799999998000 updated=1799996400}"}},
        {"a folder without a recorded identity is skipped and its files go one by one",
         [] {
             // tracked_folder is called without an identity, so the folder cannot be told apart
             // from whatever may stand at its path and is skipped. Because that Skip does not take
             // charge of what lies inside, a/f.txt still gets its own DeleteRemote.
             return PlanInputBuilder()
                 .remote_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("a"))
                 .remote_file(QStringLiteral("a/f.txt"))
                 .tracked_file(QStringLiteral("a/f.txt"))
                 .with(missing_for(2000))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a reason=local-delete-current-path-present row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir missing=1799999998000 updated=1799996400}",
          "DeleteRemote a/f.txt local=a/f.txt src=a/f.txt src_local=a/f.txt local_path=@/a/f.txt name=f.txt object=id:a/f.txt delete_local=a/f.txt reason=local-deleted-vault-trash remote{id=id:a/f.txt parent=id:a kind=file size=3} row{root=root-1 path=a/f.txt local=a/f.txt id=id:a/f.txt parent=id:a kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998000 updated=1799996400}"}},
        {"the vault folder now maps to a local folder that exists: the inbound move is blocked there first",
         [] {
             // This is the folder counterpart of the mapped.txt collision: the relocation stage
             // meets a-now on disk, reports the collision and asks for a follow-up, and no
             // deletion is added for the row of a.
             return deleted_tree({"a"}, {})
                 .local_dir(QStringLiteral("a-now"))
                 .with(missing_for(2000))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("a")].local_relative_path = QStringLiteral("a-now");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a local=a local_path=@/a target=@/a-now name=a reason=remote-relocation-destination-collision remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:1:0 missing=1799999998000 updated=1799996400}"}},
        {"a second row of the vault folder is at the place it now maps, where a folder stands",
         [] {
             // The second row matches a-now on disk by path and by identity v1:9:9:0, so the vault
             // folder is still present locally. For a folder this gives a Skip for the row at a,
             // whereas the same setup with files plans nothing.
             return deleted_tree({"a"}, {})
                 .local_dir(QStringLiteral("a-now"), QStringLiteral("v1:9:9:0"))
                 .tracked_folder(QStringLiteral("a-now"), QStringLiteral("v1:9:9:0"), QStringLiteral("id:a"))
                 .with(missing_for(2000))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("a")].local_relative_path = QStringLiteral("a-now");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a reason=local-delete-current-path-present row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:1:0 missing=1799999998000 updated=1799996400}"}},
        {"two rows of one vault folder, both gone from the scan: nothing is deleted",
         [] {
             // With both folders gone the shared object id leaves the item ambiguous, as with two
             // file rows. No Skip is reported this time, unlike the case above where one of the
             // two still stands.
             return deleted_tree({"a"}, {})
                 .tracked_folder(QStringLiteral("b"), QStringLiteral("v1:9:9:0"), QStringLiteral("id:a"))
                 .with(missing_for(2000))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"an intent inside the folder protects it; its other files go one by one",
         [] {
             // Deleting a as a whole would take busy.txt along while its intent is unresolved. So
             // the folder stays without a Skip, busy.txt is left alone, and f.txt is the one item
             // deleted.
             return deleted_tree({"a"}, {"a/busy.txt", "a/f.txt"})
                 .with(missing_for(2000))
                 .with([](PlanInput &in) { in.pending_intent_object_ids = {QStringLiteral("id:a/busy.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a/f.txt local=a/f.txt src=a/f.txt src_local=a/f.txt local_path=@/a/f.txt name=f.txt object=id:a/f.txt delete_local=a/f.txt reason=local-deleted-vault-trash remote{id=id:a/f.txt parent=id:a kind=file size=3} row{root=root-1 path=a/f.txt local=a/f.txt id=id:a/f.txt parent=id:a kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998000 updated=1799996400}"}},
        // Another device put the file there after this one last synced: the folder removed here
        // once went to the Vault Trash with it, and the other device's new work with it.
        {"a vault file inside that no row tracks keeps the folder; its known files go one by one",
         [] {
             // a/new.txt exists only in the vault, without a row or a local file. The check
             // therefore has to walk the vault's items below the folder; looking at tracked rows
             // alone would find f.txt, see nothing in the way and delete the whole folder.
             return deleted_tree({"a"}, {"a/f.txt"})
                 .remote_file(QStringLiteral("a/new.txt"))
                 .with(missing_for(2000))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a/f.txt local=a/f.txt src=a/f.txt src_local=a/f.txt local_path=@/a/f.txt name=f.txt object=id:a/f.txt delete_local=a/f.txt reason=local-deleted-vault-trash remote{id=id:a/f.txt parent=id:a kind=file size=3} row{root=root-1 path=a/f.txt local=a/f.txt id=id:a/f.txt parent=id:a kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998000 updated=1799996400}"}},
        {"a vault revision inside that this device has not seen keeps the folder and its file",
         [] {
             // The newer version sits two levels down, in a/b/f.txt, and holds back both a/b and
             // a. The file itself is kept as well, since its row has not caught up with version 2,
             // which leaves a/g.txt as the one deletion.
             return deleted_tree({"a", "a/b"}, {"a/b/f.txt", "a/g.txt"})
                 .with(missing_for(2000))
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("a/b/f.txt")].item.edit().object_version = 2; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote a/g.txt local=a/g.txt src=a/g.txt src_local=a/g.txt local_path=@/a/g.txt name=g.txt object=id:a/g.txt delete_local=a/g.txt reason=local-deleted-vault-trash remote{id=id:a/g.txt parent=id:a kind=file size=3} row{root=root-1 path=a/g.txt local=a/g.txt id=id:a/g.txt parent=id:a kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998000 updated=1799996400}"}},
        {"a folder pending deletion in the vault is not ours to delete",
         [] {
             // The vault already has this folder marked for deletion, so a second request from
             // here would be redundant. Nothing is planned and no Skip is reported.
             return deleted_tree({"a"}, {})
                 .with(missing_for(2000))
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("a")].item.edit().is_pending_delete = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = c.input();
        const planner::PlannerState state = run_through(input, Through::LocalDeletions);
        EXPECT_EQ(plan_text(describe_stage_plan(state)), plan_text(vault_sync_planner_testing::case_lines(c)));
    }
}

// Each case has a row whose waiting time is over and whose recorded path is absent from the scan,
// yet the item is not known to be gone. In a full run an earlier stage may hide a mistake here by
// claiming the row first, so the deletion stages have to reach the right answer without that help.
TEST(VaultSyncPlannerLocalDeletions, TheStageAloneNeverReadsAnEntryItCannotSeeAsGoneAsADeletion)
{
    // The stage on its own: the relocation stages before it are left out on purpose, so these
    // rows reach it unclaimed.
    struct Case
    {
        // There is no field for expected lines, because all the cases share one expectation: the
        // summary line with zeros and no action.
        const char *name;
        std::function<PlanInput()> input;
    };
    const Case cases[] = {
        {"the scan never lists an ignored name",
         [] {
             // After the edits two rows share one object id. The first keeps the vault path
             // keep.txt but has the local name keep.txt.download, which the scan leaves out, so
             // its absence proves nothing. The second is a copy at the local path keep.txt and is
             // given the relative path b/../keep.txt. Neither may lead to a deletion.
             return deleted_file(QStringLiteral("keep.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.tracked_items[0].set_local_relative_path(QStringLiteral("keep.txt.download"));
                     in.tracked_items.append(in.tracked_items[0]);
                     in.tracked_items[1].set_relative_path(QStringLiteral("b/../keep.txt"));
                     in.tracked_items[1].set_local_relative_path(QStringLiteral("keep.txt"));
                 })
                 .build();
         }},
        {"a file that stands where its vault item maps",
         [] {
             // The same layout in a full run ends as a collision Skip from the relocation stage.
             // Here the deletion stage has to notice by itself that a file stands at x-mapped, the
             // vault item's present local name.
             return deleted_file(QStringLiteral("x"))
                 .local_file(QStringLiteral("x-mapped"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("x")].local_relative_path = QStringLiteral("x-mapped");
                 })
                 .build();
         }},
        {"case-insensitive: a file renamed by case alone",
         [] {
             // An exact comparison finds no a.txt in the scan and would delete the vault file.
             // With case_insensitive set, A.txt counts as the same name, so the row is not missing
             // at all.
             return deleted_file(QStringLiteral("a.txt"))
                 .local_file(QStringLiteral("A.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.case_insensitive = true; })
                 .build();
         }},
        {"case-insensitive: a folder renamed by case alone",
         [] {
             // Both levels have to fold. If only the folder name did, docs would be kept but
             // docs/f.txt could still be deleted as a loose file, although it stands on disk as
             // Docs/f.txt.
             return deleted_tree({"docs"}, {"docs/f.txt"})
                 .local_dir(QStringLiteral("Docs"))
                 .local_file(QStringLiteral("Docs/f.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) { in.case_insensitive = true; })
                 .build();
         }},
        {"case-insensitive: the file stands where its vault item maps, by case",
         [] {
             // This joins the two previous ideas: the row's own path a.txt is gone, and the mapped
             // name mapped.txt matches the disk only after folding, as Mapped.txt. The lookup of
             // the mapped path must therefore fold names just as the lookup of the row's own path
             // does.
             return deleted_file(QStringLiteral("a.txt"))
                 .local_file(QStringLiteral("Mapped.txt"))
                 .with(missing_for(1500))
                 .with([](PlanInput &in) {
                     in.case_insensitive = true;
                     in.remote_nodes[QStringLiteral("a.txt")].local_relative_path = QStringLiteral("mapped.txt");
                 })
                 .build();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const PlanInput input = c.input();
        // The stages are called by hand in their working order. The indexes and aliases come first
        // because the deletion stages look paths and items up in them. Folders come before files
        // so that a file below a folder already taken as one action does not get an action of its
        // own.
        planner::PlannerState state(input);
        planner::build_indexes(state);
        planner::build_aliases(state);
        planner::plan_folder_deletions(state);
        planner::plan_local_deletions(state);
        EXPECT_EQ(plan_text(describe_stage_plan(state)),
                  plan_text(QStringList{QStringLiteral("deferred_uploads=0 deferred_downloads=0 follow_up=0")}));
    }
}

// A file turned into a folder of its name, or a folder into a file: the old item goes to the
// Vault Trash first, and the new one reaches the vault only afterwards, never beside it under
// one name (where the other device would meet a second item of that name).
TEST(VaultSyncPlannerLocalDeletions, AnItemTurnedIntoTheOtherKindGoesToTheVaultTrashBeforeItsSuccessorIsSent)
{
    // Something stands at x in the scan, but it is a folder, while the row says file. A lookup by
    // path alone would call the item present, so the kind has to be compared too. x/in.txt has no
    // row and is new content, yet no expected plan mentions it.
    const auto file_to_folder = [] {
        return deleted_file(QStringLiteral("x"))
            .local_dir(QStringLiteral("x"), QStringLiteral("v1:0:0:new"))
            .local_file(QStringLiteral("x/in.txt"), 9, 2000, QStringLiteral("v1:0:0:in"));
    };
    // The reverse swap: the row for d is a folder with identity v1:0:0:d, and the scan has a file
    // there with another identity. The tracked d/g.txt has vanished with the folder and is covered
    // by the single DeleteRemote for d.
    const auto folder_to_file = [] {
        return PlanInputBuilder()
            .remote_folder(QStringLiteral("d"))
            .remote_file(QStringLiteral("d/g.txt"))
            .tracked_folder(QStringLiteral("d"), QStringLiteral("v1:0:0:d"))
            .tracked_file(QStringLiteral("d/g.txt"))
            .local_file(QStringLiteral("d"), 9, 2000, QStringLiteral("v1:0:0:new"));
    };
    // None of the expected plans has a line for the new item at the same path. A later change that
    // offers the successor while the old item is still in the vault would show up here as an extra
    // line or a higher deferred_uploads.
    const StageCase cases[] = {
        {"a file turned into a folder, first seen: the time is recorded, the folder waits",
         [&] { return file_to_folder().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "SaveTracking x local=x row{root=root-1 path=x local=x id=id:x parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=NOWMS updated=NOW}"}},
        {"a file turned into a folder, past the grace period: the file goes first",
         [&] { return file_to_folder().with(missing_for(1500)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote x local=x src=x src_local=x local_path=@/x name=x object=id:x delete_local=x reason=local-deleted-vault-trash remote{id=id:x parent=root-folder kind=file size=3} row{root=root-1 path=x local=x id=id:x parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"on a case-insensitive volume too",
         [&] { return file_to_folder().with(missing_for(1500)).with(vault_sync_planner_testing::case_insensitive()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote x local=x src=x src_local=x local_path=@/x name=x object=id:x delete_local=x reason=local-deleted-vault-trash remote{id=id:x parent=root-folder kind=file size=3} row{root=root-1 path=x local=x id=id:x parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}"}},
        {"a folder turned into a file: the folder goes first, the file is not offered yet",
         [&] { return folder_to_file().with(missing_for(1500)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:0:0:d missing=1799999998500 updated=1799996400}"}},
    };
    // The case lambdas capture the two builders above by reference, so they have to run before
    // this test body returns, as they do in this call.
    vault_sync_planner_testing::expect_plans(cases);
}

// No missing_for is applied, so these rows are first sightings. The claims checked below must hold
// from that first pass on: otherwise a later stage could pick up a file that is still waiting, for
// instance to download it again.
TEST(VaultSyncPlannerLocalDeletions, WhatTheStageTookChargeOfIsLeftToNoLaterStage)
{
    // Four rows give three outcomes: a is taken as a whole folder, loose.txt as a single file, and
    // skipped, whose identity is cleared below, is refused with a Skip. The fourth, a/in.txt,
    // should appear in none of the lists of single paths.
    const PlanInput input = deleted_tree({"a", "skipped"}, {"a/in.txt", "loose.txt"})
                                .with([](PlanInput &in) {
                                    for (VaultSyncTrackedRow &row : in.tracked_items) {
                                        if (row.relative_path == QLatin1String("skipped")) {
                                            row.set_local_native_identity(QString());
                                        }
                                    }
                                })
                                .build();
    const planner::PlannerState state = run_through(input, Through::LocalDeletions);
    // The root is recorded as a pair of vault path and local path, equal here and printed as a|a.
    // It stands for everything below a, which is why a/in.txt is missing from the two lists that
    // follow.
    EXPECT_EQ(vault_sync_planner_testing::joined(state.deleted_local_folder_roots), QStringLiteral("a|a"));
    EXPECT_EQ(joined(state.local_deletion_paths), QStringLiteral("loose.txt"));
    EXPECT_EQ(joined(state.local_deletion_local_paths), QStringLiteral("loose.txt"));
    // A skipped folder is claimed as an exact path, in both the vault and the local set, and not
    // as a root.
    EXPECT_EQ(joined(state.claimed_remote_paths), QStringLiteral("skipped"));
    EXPECT_EQ(joined(state.claimed_local_paths), QStringLiteral("skipped"));
    EXPECT_TRUE(state.path_is_claimed(QStringLiteral("skipped"), QStringLiteral("skipped")));
    // The claim must not reach below the skipped folder. Its files are still decided one by one,
    // and a claim that covered them would silently stop their deletion or any other action on
    // them.
    EXPECT_FALSE(state.path_is_claimed(QStringLiteral("skipped/inner.txt"), QStringLiteral("skipped/inner.txt")));
}

// No stage runs here. The state is filled by hand, so each source of a claim can be tested alone,
// including combinations that would take elaborate input to reach through the planner.
TEST(VaultSyncPlannerLocalDeletions, ClaimedPathsCoverRelocatedFoldersAndRejectedFolderSources)
{
    PlanInput input;
    planner::PlannerState state(input);
    // The two inbound roots differ in their outcome. A replaced root claims only the old side, so
    // old/f is claimed and new/f is free for later stages. A relocated root claims both sides,
    // from/f as well as to/f.
    state.inbound_relocation_roots.append(planner::InboundRemoteRelocationRoot{
        QStringLiteral("old"), QStringLiteral("old"), QStringLiteral("new"), QStringLiteral("new"), true,
        planner::InboundRelocationOutcome::Replaced});
    state.inbound_relocation_roots.append(planner::InboundRemoteRelocationRoot{
        QStringLiteral("from"), QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("to"), true,
        planner::InboundRelocationOutcome::Relocated});
    state.relocated_folder_roots.append(planner::RelocatedFolderRoot{
        QStringLiteral("moved-src"), QStringLiteral("moved-src"), QStringLiteral("moved-dst"), QStringLiteral("moved-dst")});
    // Both sources are folders and both end up rejected below. Source 0 is matched to a
    // destination; source 1 has no match and is marked as unplaced.
    planner::RelocationSource folder;
    folder.is_folder = true;
    folder.relative_path = QStringLiteral("rejected");
    folder.local_relative_path = QStringLiteral("rejected");
    planner::RelocationSource unplaced = folder;
    unplaced.relative_path = QStringLiteral("unplaced");
    unplaced.local_relative_path = QStringLiteral("unplaced");
    state.relocation_sources = {folder, unplaced};
    planner::RelocationDestination destination;
    destination.relative_path = QStringLiteral("rejected-dst");
    destination.local_relative_path = QStringLiteral("rejected-dst");
    state.relocation_destinations = {destination};
    // The keys are positions in relocation_sources, and the matched value is a position in
    // relocation_destinations, so 0 to 0 pairs rejected with rejected-dst. Reordering either list
    // without changing these numbers would test a different pairing.
    state.relocation_matches.insert(0, 0);
    state.source_rejections.insert(0, QStringLiteral("relocation-transfer-active"));
    state.source_rejections.insert(1, QStringLiteral("relocation-transfer-active"));
    // This entry frees what lies below the source. Source 0, rejected for the same reason, claims
    // everything under rejected and rejected-dst, while unplaced/x comes out unclaimed.
    state.unplaced_rejected_sources.insert(1);
    // Only the local set receives this path, so the probe for exact shows that a match on the
    // local side is enough. The claim is for that one path: exact/below stays free.
    state.claimed_local_paths.insert(QStringLiteral("exact"));

    // Each prefix rule is probed with a path below the root, not with the root itself, to show
    // that it covers the contents. The last entry, other, guards against a check that claims
    // everything.
    const std::pair<const char *, bool> probes[] = {
        {"old/f", true},          {"new/f", false},         {"from/f", true},       {"to/f", true},
        {"moved-src/x", true},    {"moved-dst/x", true},    {"rejected/x", true},   {"rejected-dst/x", true},
        {"unplaced/x", false},    {"exact", true},          {"exact/below", false}, {"other", false},
    };
    for (const auto &[path, claimed] : probes) {
        SCOPED_TRACE(path);
        // The same text is passed as vault path and as local path, so a claim recorded on either
        // side is found.
        EXPECT_EQ(state.path_is_claimed(QString::fromUtf8(path), QString::fromUtf8(path)), claimed);
    }
}

// A row an earlier version saved at a spelling of the control folder, on a root whose names
// fold: the scan no longer lists what is there, since it is the control folder. That is no
// deletion: the other device's folder is not sent to the Vault Trash, and nothing at that
// spelling (the control folder itself) is moved or put in the Sync Trash.
TEST(VaultSyncPlannerLocalDeletions, ARowHeldAtASpellingOfTheControlFolderIsNoDeletionWhereNamesFold)
{
    // Both settings run on identical input. The non-folding pass is the control: it shows that
    // this input does lead to a deletion when the name is an ordinary one, so the folding pass
    // cannot succeed merely because the input plans nothing.
    for (const bool folding : { true, false }) {
        SCOPED_TRACE(folding);
        // The rows have been missing for seven days, 604800000 ms, so the 1500 ms wait cannot be
        // the reason for an absent deletion. The folder row has no identity, which by the earlier
        // case means a Skip for the folder itself; the deletion expected without folding is the
        // one for peer.txt.
        PlanInputBuilder builder;
        builder.remote_folder(QStringLiteral(".VorlenFile-Sync"))
            .remote_file(QStringLiteral(".VorlenFile-Sync/peer.txt"))
            .tracked_folder(QStringLiteral(".VorlenFile-Sync"))
            .tracked_file(QStringLiteral(".VorlenFile-Sync/peer.txt"))
            .with(missing_for(7LL * 24 * 3600 * 1000))
            .with([folding](PlanInput &in) { in.case_insensitive = folding; });
        // This goes through the whole planner and not just the stages up to local deletions,
        // because a later stage could also move or trash what stands at that spelling.
        const QStringList lines = describe_plan(plan_sync(builder.build()));
        bool deletes = false;
        bool moves_it = false;
        // Matching on prefixes covers the file and folder forms of an action at once; TrashLocal,
        // for example, also matches TrashLocalFile.
        for (const QString &line : lines) {
            deletes = deletes || line.startsWith(QLatin1String("DeleteRemote"));
            moves_it = moves_it || line.startsWith(QLatin1String("TrashLocal"))
                || line.startsWith(QLatin1String("RelocateLocal"));
        }
        // Where names fold, this spelling and the control folder are one place that the scan
        // leaves out, so no deletion may follow. Where they do not, it is a separate folder that
        // is really gone, and its file must still be deleted.
        EXPECT_EQ(deletes, !folding) << plan_text(lines);
        EXPECT_FALSE(moves_it) << plan_text(lines);
    }
}

} // namespace vault_sync_planner_local_deletions_test
} // namespace vorlen::desktop::vault_sync
