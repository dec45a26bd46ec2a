/*
 * Checks what the sync planner decides when the vault's listing, the tracked rows and a local scan
 * disagree about folders and files. Table cases build an input through chained builder calls,
 * change single fields through setters passed to with(), and give the plan as text: a line of
 * counters, then the actions in plan order. The order is part of the expectation, since parents
 * must exist before what goes into them. The last test has no table and plans one input twice,
 * with tracking saves among the actions and then apart, and derives the second plan's expectation
 * from the first.
 */
#include "plan_case_table.h"

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_reconcile_test {

using vault_sync_planner_testing::case_insensitive;
using vault_sync_planner_testing::change_stamps;
using vault_sync_planner_testing::expect_plans;
using vault_sync_planner_testing::in_set;
using vault_sync_planner_testing::kNowMs;
using vault_sync_planner_testing::PlanCase;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::read_only;
using vault_sync_planner_testing::s;

// Gives a vault file a digest, which tells the planner that its content could have been compared.
// The setter indexes remote_nodes by path, so the same path must also be given to remote_file, or
// a bare node would be added instead.
std::function<void(PlanInput &)> vault_digest(const char *path)
{
    // The lambda captures the pointer and not the text, and converts it when the setter runs.
    // Callers must pass something that outlives the builder chain, such as a string literal.
    return [path](PlanInput &in) { in.remote_nodes[s(path)].content_sha256 = s("ab12"); };
}

// ---- the folder passes ---------------------------------------------------------------------------

TEST(VaultSyncPlannerReconcile, FoldersAreCreatedOnTheSideThatLacksThem)
{
    // An action line names just the fields that matter to it. A parent the vault already knows
    // appears as parent_id, while one created earlier in the same plan has no id yet and appears
    // as parent_path alone.
    const PlanCase cases[] = {
        {"a vault folder missing locally is created and tracked",
         [] { return PlanInputBuilder().remote_folder(s("a")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateLocalDirectory a local=a local_path=@/a name=a",
          "SaveTracking a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir updated=NOW}"}},
        {"a vault folder already there locally is only tracked, with the folder's identity",
         [] { return PlanInputBuilder().remote_folder(s("a")).local_dir(s("a"), s("v1:1:2:3")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:1:2:3 updated=NOW}"}},
        {"a folder in step on both sides plans nothing",
         [] { return PlanInputBuilder().synced_folder(s("a"), s("v1:1:2:3")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a local file where the vault has a folder blocks it and is still offered for upload",
         [] { return PlanInputBuilder().remote_folder(s("a")).local_file(s("a")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a reason=local-file-blocks-remote-folder",
          "Upload a local=a local_path=@/a name=a parent_id=root-folder"}},
        {"case-insensitive: a local file in other case holds the vault folder's path too",
         [] { return PlanInputBuilder().remote_folder(s("A.txt")).local_file(s("a.txt")).with(case_insensitive()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip A.txt reason=local-file-blocks-remote-folder",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"local folders the vault lacks: top level, nested in one created in the same plan, in a known folder",
         [] {
             // The child n/m is added before its parent n, yet n must come out first, because the
             // vault cannot hold n/m until n exists. The lines also differ in how they name the
             // parent: n/m has parent_path=n and no id, while v/new has both the path and id:v, as
             // v is already in the vault.
             return PlanInputBuilder()
                 .local_dir(s("n/m"))
                 .local_dir(s("n"))
                 .synced_folder(s("v"))
                 .local_dir(s("v/new"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder n local=n name=n parent_id=root-folder",
          "CreateRemoteFolder n/m local=n/m name=m parent_path=n",
          "CreateRemoteFolder v/new local=v/new name=new parent_path=v parent_id=id:v"}},
        {"a local folder under a tracked folder of another vault name goes under that name",
         [] {
             // The tracked folder is called one thing in the vault and another on disk. A new
             // folder inside it must be planned under the vault's path, Vault Name/sub, while
             // local= keeps the path on disk, local-name/sub. Using the disk path for both would
             // name a parent the vault does not have.
             return PlanInputBuilder()
                 .synced_folder(s("Vault Name"))
                 .with([](PlanInput &in) {
                     // The local name has to be changed in the row, the vault node and the scanned
                     // directory alike. If one were left out, the folder would no longer look in
                     // step and the plan would hold more than the new subfolder. Index 0 is right
                     // because the synced folder is the first entry added.
                     in.tracked_items[0].set_local_relative_path(s("local-name"));
                     // The node stays keyed by its vault path and just its local path changes,
                     // which is what lets the planner translate between the two.
                     in.remote_nodes[s("Vault Name")].local_relative_path = s("local-name");
                     // The scan reports what is on disk, so here it is the directory's own path
                     // that takes the local name.
                     in.local_directories[0].set_relative_path(s("local-name"));
                 })
                 .local_dir(s("local-name/sub"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder Vault Name/sub local=local-name/sub name=sub parent_path=Vault Name parent_id=id:Vault Name"}},
        {"a read-only root creates no vault folder",
         [] { return PlanInputBuilder().local_dir(s("n")).with(read_only()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"ignored local folders never reach the vault",
         [] {
             // Three kinds of name are covered: the sync's own control folder, a name ending in
             // .tmp and the system's recycle bin. Not even a skip is expected, so ignored folders
             // leave no trace in the plan.
             return PlanInputBuilder()
                 .local_dir(s(".vorlenfile-sync"))
                 .local_dir(s("build.tmp"))
                 .local_dir(s("$RECYCLE.BIN"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a tombstoned vault folder is reported once however much lies inside it locally",
         [] {
             // Two folders and two files lie below the tombstoned folder, and gone itself is not
             // among the scanned entries. The single skip must therefore be raised for the
             // tombstone's folder and not for what was found inside it, or one deletion would be
             // reported four times.
             return PlanInputBuilder()
                 .tombstone(s("folder"), s("gone"))
                 .local_dir(s("gone/sub"))
                 .local_dir(s("gone/sub/deeper"))
                 .local_file(s("gone/x.txt"))
                 .local_file(s("gone/sub/y.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip gone local=gone local_path=@/gone name=gone reason=remote-folder-tombstone-unmatched"}},
        {"without tombstones a new folder inside a vault folder presumed deleted is skipped",
         [] {
             // Protocol version 0 means that the vault sends no tombstones, so a tracked folder
             // absent from the listing is presumed deleted. Creating old/new in the vault would
             // bring the deleted parent back, so the new folder is skipped under the same reason
             // as old.
             return PlanInputBuilder()
                 .local_dir(s("old"))
                 .tracked_folder(s("old"))
                 .tracked_file(s("old/f.txt"))
                 .local_dir(s("old/new"))
                 .with([](PlanInput &in) { in.tombstone_protocol_version = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip old reason=remote-deleted-untracked-local",
          "Skip old/new reason=remote-deleted-untracked-local"}},
        {"a vault deletion not yet located holds folder creations and uploads back",
         [] {
             // The pending deletion is known by id alone, with no path to tell what it covers. As
             // n and new.txt might lie inside it, both wait, and the plan is empty rather than
             // filled with skips.
             return PlanInputBuilder()
                 .local_dir(s("n"))
                 .local_file(s("new.txt"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids = {s("id:somewhere")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a vault folder pending deletion is neither created locally nor tracked",
         [] {
             // Here the deletion comes with its path as well as its id, so it can be matched to
             // the folder. Creating or tracking p now would restore on disk what is about to be
             // removed from the vault.
             return PlanInputBuilder()
                 .remote_folder(s("p"))
                 .with([](PlanInput &in) {
                     // The id matches the one the builder gives the folder p, id: followed by its
                     // path. With another id the entry would describe a different vault item.
                     in.pending_delete_roots.append(PendingDeleteRoot{s("id:p"), s("p"), s("p")});
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a vault folder whose name turns into a control folder locally is left out",
         [] {
             // The vault name ends in a space, so it is not equal to the control folder's name,
             // but the local path it maps to is.
             return PlanInputBuilder()
                 .remote_folder(s(".vorlenfile-sync "))
                 .with([](PlanInput &in) {
                     // The test for control folders has to look at this local path. Judged by the
                     // vault name alone, the folder would pass, and its content would land among
                     // the sync's own files.
                     in.remote_nodes[s(".vorlenfile-sync ")].local_relative_path = s(".vorlenfile-sync");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_plans(cases);
}

// ---- the walk over local files -------------------------------------------------------------------

TEST(VaultSyncPlannerReconcile, LocalFilesAreAdoptedUploadedOrSkipped)
{
    // A plain builder file is 3 bytes at time 1000, which rows print as fp=3:1000. Thus
    // local_file(path, 4, 2000) differs from its row in both size and time, and (path, 3, 2000) in
    // time alone. Rows print v= where the vault's file is at version 2 or 4, and leave it out for
    // a plain one.
    const PlanCase cases[] = {
        {"a new local file is uploaded into the root",
         [] { return PlanInputBuilder().local_file(s("new.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload new.txt local=new.txt local_path=@/new.txt name=new.txt parent_id=root-folder"}},
        {"a new local file in a known vault folder goes under its id",
         [] { return PlanInputBuilder().synced_folder(s("v")).local_file(s("v/new.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload v/new.txt local=v/new.txt local_path=@/v/new.txt name=new.txt parent_path=v parent_id=id:v"}},
        {"a tracked file edited locally, the vault unchanged, is uploaded",
         [] {
             // The scan gives 4:2000 against the row's 3:1000, while the vault still has the
             // version in the row. With one side changed there is no conflict, and the edit goes
             // up without a content comparison.
             return PlanInputBuilder().remote_file(s("a.txt")).tracked_file(s("a.txt")).local_file(s("a.txt"), 4, 2000).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        // Unpacked or copied with its stored time over a file of its size, as a package's files
        // are: only the new file number tells. Once used to keep the row and never go up.
        {"a file replaced by another of its size and time is uploaded",
         [] {
             // Size and time give 3:1000 on both sides, so the fingerprint sees no change. The
             // identities differ in their last number, 3 in the row and 9 on disk, and that is
             // enough to plan the upload.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:9"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"a file replaced by another of its size and time, proven the vault's copy, keeps its row up to date, nothing transferred",
         [] {
             // The identities differ as in the case above, but the content is listed as matching.
             // The row takes v1:1:2:9, so the next pass finds the identity it expects and need not
             // settle the same question again.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:9"))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:9 size=3 mtime=1000 updated=NOW}"}},
        {"an unchanged file whose volume got a new number keeps its row up to date, nothing transferred",
         [] {
             // Here the identity's second part moves from 1 to 7 while its last number stays 3.
             // That reads as the same file on a renumbered volume, so no proof of content is
             // needed. The row takes v1:7:2:3, and a later replacement can still be told by its
             // file number.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:7:2:3"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:7:2:3 size=3 mtime=1000 updated=NOW}"}},
        {"an untracked file proven the vault file's copy is adopted",
         [] {
             // The new row joins both sides: id and parent come from the vault's node, size and
             // time from the scan. It has no ident= because the local file was given no identity.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .local_file(s("a.txt"))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}"}},
        {"listed as matching but of another size: not adopted, the vault copy wins with the local one kept",
         [] {
             // The vault's file has 5 bytes and the local one 3, so the claimed match cannot hold
             // and size has the last word. The download names a trash path for the local copy,
             // which is how its content survives the replacement. The row it carries still
             // describes that local copy, fp=3:1000, while remote{} gives size=5.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 5)
                 .local_file(s("a.txt"))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt authoritative reason=untracked-remote-authoritative remote{id=id:a.txt parent=root-folder kind=file size=5} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}"}},
        {"a file the scan could not size",
         [] { return PlanInputBuilder().synced_file(s("a.txt")).local_file(s("b.txt"), -1).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip b.txt reason=invalid-file-size"}},
        {"a tracked file the scan could not size",
         [] {
             // A size of -1 marks a failed read. Compared as a number with the row's 3 it would
             // look like an edit and plan an upload of a file nobody could read, so the check for
             // an invalid size has to win over the comparison with the row.
             return PlanInputBuilder().remote_file(s("a.txt")).tracked_file(s("a.txt")).local_file(s("a.txt"), -1).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=invalid-file-size"}},
        {"an unreadable file where the vault has one is neither adopted nor replaced",
         [] { return PlanInputBuilder().remote_file(s("a.txt")).local_file(s("a.txt"), -1).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=invalid-file-size"}},
        {"an edit whose upload is still running keeps its old row",
         [] {
             // The time moved from 1000 to 2000, so this is an edit, but its path is in transfer.
             // No row is saved: one holding 3:2000 would call the edit synced before its upload
             // has ended, and a failed upload would then go unnoticed.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 2000)
                 .with([](PlanInput &in) { in.active_transfer_paths = {s("a.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"read-only: a local edit is reported and keeps its old row, so the vault's next version goes beside it",
         [] {
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 2000)
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=read-only-local-change"}},
        {"read-only: a new local file is reported, never uploaded",
         [] { return PlanInputBuilder().local_file(s("new.txt")).local_dir(s("n")).with(read_only()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip new.txt reason=read-only-local-change"}},
        {"an edit whose comparison failed is skipped",
         [] {
             // A comparison that was tried and failed is not the same as none. With no result
             // listed, an edit under an unchanged vault version goes up, as in the first edit
             // case, but a failed one leaves the question open, so the file is neither sent nor
             // adopted.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 2000)
                 .with(in_set(&PlanInput::content_compare_failures, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=content-compare-failed"}},
        {"a touched file whose content still matches is adopted, not uploaded",
         [] {
             // The saved row has fp=3:2000, the scan's new time. Without that save the file would
             // differ from its row on each later pass and have to be compared again.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 2000)
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:2000 size=3 mtime=2000 updated=NOW}"}},
        {"vault deletions may not be reconciled: an unchanged file is reported",
         [] {
             // The tombstone says that the vault's copy was deleted, but acting on it is switched
             // off. The local file is therefore neither removed nor sent back up, and the skip is
             // the one sign of the disagreement.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"))
                 .tombstone(s("file"), s("a.txt"))
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-missing-reconcile-disabled"}},
        {"vault deletions may not be reconciled: an edited file whose vault copy has a tombstone waits",
         [] {
             // Being edited does not change the outcome here. An upload would undo a deletion the
             // vault has on record, so the file waits under the same reason as an unchanged one.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .tombstone(s("file"), s("a.txt"))
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-missing-reconcile-disabled"}},
        {"vault deletions may not be reconciled: an edited file missing from the vault without a tombstone is uploaded again",
         [] {
             // Without a tombstone, absence from the listing does not prove a deletion. The edited
             // content, 4:2000 against the row's 3:1000, may exist nowhere else, so it goes up
             // again as a file in the root.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"vault deletions may be reconciled: an edited file whose vault copy has a tombstone stays and is reported",
         [] {
             // With reconciling left on, an unchanged file could follow the vault's deletion, but
             // this one holds an edit that deleting would lose. It is neither deleted nor
             // uploaded, and its reason differs from that of the disabled cases.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .tombstone(s("file"), s("a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-deleted-local-changed"}},
        {"without tombstones a new file in a vault folder presumed deleted is skipped",
         [] {
             // The vault lists keep.txt but neither old nor old/f.txt, although both have rows,
             // and protocol version 0 offers no tombstone to explain it. Uploading new.txt would
             // need the folder that is presumed deleted, so it is reported instead. keep.txt is in
             // step and adds no line.
             return PlanInputBuilder()
                 .synced_file(s("keep.txt"))
                 .tracked_folder(s("old"))
                 .tracked_file(s("old/f.txt"))
                 .local_file(s("old/new.txt"))
                 .with([](PlanInput &in) { in.tombstone_protocol_version = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip old/new.txt reason=remote-deleted-untracked-local"}},
        {"a transfer at the path holds the upload back",
         [] {
             // The upload is dropped from this plan without a skip, and deferred_uploads stays 0.
             // A file held back by its own transfer is thus not counted as deferred work.
             return PlanInputBuilder()
                 .local_file(s("new.txt"))
                 .with([](PlanInput &in) { in.active_transfer_paths = {s("new.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a file tracked at version 0 (its own upload) under an unconfirmed revision of the same size and no digest keeps its tracked identity",
         [] {
             // The row moves from version 0 to v=4, since a vault file of the same size fits the
             // upload this device made. Nothing has proved the bytes, however, so the row keeps
             // v1:1:2:3 and does not take the scan's v1:7:2:3. Compare the renumbered volume
             // above, where the vault's version had not moved and the new identity was taken.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 3, 4)
                 .tracked_file(s("a.txt"), 3, 1000, 0, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:7:2:3"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=4 updated=NOW}"}},
        {"a file tracked at version 0 and replaced since by another of its size and time is uploaded as its own",
         [] {
             // The last identity number went from 3 to 9, so the file on disk is no longer the one
             // that was uploaded. Taking version 4 for it would mark the new content as synced
             // without sending it.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 3, 4)
                 .tracked_file(s("a.txt"), 3, 1000, 0, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:9"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"a file tracked at version 0 under a same-size revision whose content differs is uploaded as its own",
         [] {
             // Size, time and row all agree, and just the listed difference in content tells the
             // two apart. With a row at version 0 the local file counts as this device's own
             // change, so it goes up rather than being replaced by version 4.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 3, 4)
                 .tracked_file(s("a.txt"), 3, 1000, 0)
                 .local_file(s("a.txt"))
                 .with(in_set(&PlanInput::content_differs, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"a revision this device has not seen, proven equal, is adopted",
         [] {
             // Both sides look changed: the vault went from the row's version to 2, and the local
             // time from 1000 to 2000. Equal content settles it without a conflict, and one saved
             // row takes both news, fp=3:2000 and v=2.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 3, 2)
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 2000)
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:2000 size=3 mtime=2000 v=2 updated=NOW}"}},
        {"a revision this device has not seen, of the same size with a digest and no comparison, waits",
         [] {
             // The digest shows that a comparison was possible, yet the path is in none of the
             // result sets. Equal sizes prove nothing, so the planner neither adopts version 2 nor
             // downloads it over the local file, and treats the missing result like a failed
             // comparison.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 3, 2)
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"))
                 .with(vault_digest("a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=content-compare-failed"}},
        {"a revision this device has not seen, with a transfer at the path, waits silently",
         [] {
             // Version 2 has 5 bytes and the local edit 4, which would be a real conflict. The
             // running transfer may be what settles it, so the path is left alone and not even a
             // skip is planned.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 5, 2)
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .with([](PlanInput &in) { in.active_transfer_paths = {s("a.txt")}; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_plans(cases);
}

// A file written over in place with its old size and time (cp -p, rsync --inplace, tar
// --overwrite) keeps its fingerprint and its file number; only its change time moves. Those
// used to be taken for the synced copy and never went up. A change time moved by a chmod alone
// is settled by the content comparison once, and its row keeps the new time.
TEST(VaultSyncPlannerReconcile, AFileWrittenOverInPlaceIsToldByItsChangeTime)
{
    // In change_stamps the first number is the change time the scan found and the second the one
    // in the row, as the saved ctime=700 shows. Size, time and identity are equal on both sides in
    // these cases, so the stamps alone decide whether the file needs a closer look.
    const PlanCase cases[] = {
        {"the change time the row kept: unchanged, nothing planned",
         [] {
             // Both stamps are 500, so no content result is needed to call the file unchanged.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 500, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"another change time, the bytes proven the vault's: the row takes the new time, nothing transferred",
         [] {
             // Of the row's file details just ctime moves, from 500 to 700. Size, time and
             // identity are written back as they were.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=700 updated=NOW}"}},
        {"another change time, other bytes: uploaded",
         [] {
             // No row is saved beside the upload, so the stored stamp stays at 500. Should the
             // upload not finish, the next pass still finds 700 against 500 and does not lose the
             // change.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .with(in_set(&PlanInput::content_differs, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"another change time and no comparison to go by (the vault keeps no digest): uploaded",
         [] {
             // With no result in any set, the moved stamp is the sole evidence. Sending bytes that
             // may be equal costs one transfer, whereas taking them as synced could leave an edit
             // unsent.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"another change time whose comparison failed: held back, not taken for the synced copy",
         [] {
             // The failed result outranks the moved stamp. The file is not sent as in the case
             // above, and its row is not refreshed either, so the question stays open for a later
             // pass.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .with(in_set(&PlanInput::content_compare_failures, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=content-compare-failed"}},
        {"a row saved before change times were kept: unchanged, nothing sent, the row learns the time",
         [] {
             // A stored 0 means that the time is unknown, not that it was 0. Read as a plain
             // difference, 0 against 700 would send up every file whose row predates the stamps.
             // The row learns 700 with no content match listed, because size, time and identity
             // agree.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 0))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=700 updated=NOW}"}},
        {"another change time in a read-only root: reported, nothing sent, the row keeps its time",
         [] {
             // Since the row keeps 500, the change is still there for the next pass to see. Saving
             // 700 would make the local content pass for the vault's.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=read-only-local-change"}},
        {"another change time in a read-only root, the bytes proven the vault's: the row takes the new time, nothing reported",
         [] {
             // Proof of equal content is weighed before the read-only rule. Saving a row changes
             // nothing in the vault, so it is allowed here, and it ends a report that would
             // otherwise return on later passes.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=700 updated=NOW}"}},
    };
    expect_plans(cases);
}

// ---- where the collected blocks enter the plan ---------------------------------------------------

TEST(VaultSyncPlannerReconcile, TheCollectedBlocksComeAfterTheFoldersAndBeforeEveryUpload)
{
    // The entries are added in mixed order, so the expected order is the planner's own: folders to
    // create on either side, then the deletion, then uploads. The folder n must come before
    // n/new.txt, which names it by parent_path because it has no id yet. The deleted file went
    // missing 1500 ms before kNowMs, which gives missing=1799999998500 for a clock at
    // 1800000000000. Its row travels with the action unchanged.
    const PlanCase cases[] = {
        {"folder creations, then the local deletion block, then uploads",
         [] {
             // The new files differ in size from the deleted one, so none could be where it went.
             return PlanInputBuilder()
                 .local_file(s("n/new.txt"), 8)
                 .remote_folder(s("r"))
                 .local_dir(s("n"))
                 .remote_file(s("gone.txt"))
                 .tracked_file(s("gone.txt"))
                 .local_file(s("top.txt"), 9)
                 .with([](PlanInput &in) { in.tracked_items[0].local_missing_since_ms = kNowMs - 1500; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateLocalDirectory r local=r local_path=@/r name=r",
          "SaveTracking r row{root=root-1 path=r local=r id=id:r parent=root-folder kind=folder fp=dir updated=NOW}",
          "CreateRemoteFolder n local=n name=n parent_id=root-folder",
          "DeleteRemote gone.txt local=gone.txt src=gone.txt src_local=gone.txt local_path=@/gone.txt name=gone.txt object=id:gone.txt delete_local=gone.txt reason=local-deleted-vault-trash remote{id=id:gone.txt parent=root-folder kind=file size=3} row{root=root-1 path=gone.txt local=gone.txt id=id:gone.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 missing=1799999998500 updated=1799996400}",
          "Upload n/new.txt local=n/new.txt local_path=@/n/new.txt name=new.txt parent_path=n",
          "Upload top.txt local=top.txt local_path=@/top.txt name=top.txt parent_id=root-folder"}},
    };
    expect_plans(cases);
}

// A large first sync confirms every upload finished since the last pass: one whole action per
// row held the pass's memory at tens of thousands of actions it only saves.
TEST(VaultSyncPlannerReconcile, ConfirmedUploadsTakeNoActionEachAndKeepTheirTurns)
{
    using vault_sync_planner_testing::describe_row;
    // Both sizes must meet the same expectations, so the way rows are stored may not depend on how
    // many there are. At 10 there is one new file among the confirmed ones, at 1000 there are ten.
    for (const int confirmed : {10, 1000}) {
        PlanInputBuilder builder;
        // Paths whose content counts as proven. The set is filled during the loop and handed over
        // once the input is built.
        QSet<QString> proven;
        for (int i = 0; i < confirmed; ++i) {
            // The number is padded to five digits so that order by name is also order by number:
            // f00002.txt sorts before f00010.txt, which f2 and f10 would not.
            const QString path = QStringLiteral("f%1.txt").arg(i, 5, 10, QLatin1Char('0'));
            // The row its upload's end wrote has no identity yet. Proven by the upload's receipt
            // (as a first sync's are), the file's row takes the scan's identity with the version.
            builder.remote_file(path, 3, 2).tracked_file(path, 3, 1000, 0).local_file(path, 3, 1000,
                QStringLiteral("v1:fe00:0:%1").arg(0x1000 + i, 0, 16));
            // Half the files are proven and half are not. Both kinds must still give a row,
            // because a version 0 row under a vault file of the same size with no digest is
            // confirmed even without proof.
            if (i % 2 == 0)
                proven.insert(path);
            // A new file now and then, so that rows and actions interleave.
            if (i % 100 == 0)
                builder.local_file(QStringLiteral("n%1.txt").arg(i, 5, 10, QLatin1Char('0')));
        }
        // Both plans read this one input. That makes their results comparable, and it keeps the
        // tracked rows in place for the sharing check further down.
        PlanInput input = builder.build();
        input.content_matches = proven;
        // With the flag at its default, saves stand among the actions. This plan is the reference
        // for the contents of the rows as well as for their turns.
        const Plan inline_plan = plan_sync(input);
        // The flag is the one difference between the two runs, so whatever differs in the plans
        // comes from it.
        input.tracking_saves_apart = true;
        const Plan apart = plan_sync(input);

        // The reference plan is split into three lists: the rows, the kinds of the other actions,
        // and for each row the place where it stood between them.
        QStringList expected_rows;
        std::vector<std::uint32_t> expected_positions;
        QList<ActionKind> expected_kinds;
        for (const Action &action : inline_plan.actions) {
            if (action.kind == ActionKind::SaveTracking) {
                expected_rows.append(describe_row(action.tracking_item));
                // A row's position is the number of other actions that come before it. For a save,
                // an upload and another save the positions are 0 and 1, so whoever carries out the
                // plan can put each row back in its turn.
                expected_positions.push_back(static_cast<std::uint32_t>(expected_kinds.size()));
            } else {
                expected_kinds.append(action.kind);
            }
        }
        // This stops the test rather than just failing, since the later checks mean little if the
        // reference plan lacks rows. It also shows that proven and unproven files alike were
        // confirmed.
        ASSERT_EQ(expected_rows.size(), confirmed);
        QStringList rows;
        for (qsizetype i = 0; i < apart.tracking_saves.size(); ++i)
            rows.append(describe_row(apart.tracking_saves.item(i)));
        // Each is its stored row with the vault's version and the scan's identity: it keeps
        // those numbers alone.
        EXPECT_EQ(apart.tracking_saves.numbered_count(), confirmed);
        // The saves must refer to the input's own list of rows and not to a copy. Changing
        // input.tracked_items after planning would detach the list and break this, so the input
        // has to stay untouched up to here.
        EXPECT_TRUE(apart.tracking_saves.stored().isSharedWith(input.tracked_items));
        QList<ActionKind> kinds;
        for (const Action &action : apart.actions)
            kinds.append(action.kind);
        // Taking the saves out must leave the other actions as they were, in the same order.
        EXPECT_EQ(kinds, expected_kinds) << confirmed;
        // The division rounds up, because a new file is added at 0, 100, 200 and so on. For 10 it
        // gives 109 / 100 = 1, and for 1000 it gives 1099 / 100 = 10, the last of them n00900.txt.
        EXPECT_EQ(kinds.size(), (confirmed + 99) / 100) << "the new files' uploads only";
        // Rows are compared as text and in order, so one rebuilt from its number must show the
        // same fields as the full action did.
        EXPECT_EQ(rows, expected_rows) << confirmed;
        // Equal rows are not enough: a save moved past another action would still pass the checks
        // above, and just the positions reveal it.
        EXPECT_EQ(apart.tracking_save_positions, expected_positions) << confirmed;
    }
}

} // namespace vault_sync_planner_reconcile_test
} // namespace vorlen::desktop::vault_sync
