/*
 * Runs the sync planner on small hand-built states of a vault, a local folder and the saved
 * tracking rows, and checks the resulting plans as text. A case joins a name, a lambda that fills
 * a PlanInputBuilder, and the expected lines: first the counters for deferred uploads, deferred
 * downloads and follow-up, then the planned actions in their order. Helper builders hold the
 * shared starting states, and small functions handed to with() bend one fact of them, such as the
 * budget or a trashed item. The lambdas build their input anew, so no case depends on what another
 * one left behind. A file given no size or time counts as 3 bytes modified at 1000, which is why 4
 * bytes at 2000 reads as a local edit in these tables.
 */
#include "plan_case_table.h"

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_scenarios_test {

using vault_sync_planner_testing::active;
using vault_sync_planner_testing::expect_plans;
using vault_sync_planner_testing::in_set;
using vault_sync_planner_testing::PlanCase;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::read_only;
using vault_sync_planner_testing::s;

// Sets how many transfers one plan may hold. The budget cases below fix its range: 3 lets three
// uploads through, 0 lets none through, and a negative value such as -9 means no limit, so 0 must
// not be used to say "unlimited".
std::function<void(PlanInput &)> budget(std::int32_t value)
{
    // The value is captured by copy because the returned function runs after this call has ended;
    // a reference to the parameter would dangle by then.
    return [value](PlanInput &in) { in.action_budget = value; };
}

// Tells the planner that transfers are still running. Downloads and conflict copies then wait and
// are counted as deferred, while uploads still go into the plan. Holding back the work on removed
// vault items is a separate switch, remote_delete_reconcile, which a case further down clears by
// itself.
std::function<void(PlanInput &)> queue_busy()
{
    return [](PlanInput &in) { in.transfer_queue_idle = false; };
}

// Tracked at version 1 (3 bytes, modified at 1000); the vault now holds version 2 of `vault_size`
// bytes, and the local file is `local_size` bytes modified at `local_ms`.
PlanInputBuilder both_sides(const char *path, std::int64_t vault_size, std::int64_t local_size,
                            std::int64_t local_ms)
{
    // The size and time arguments choose the scenario against the row's 3 bytes at 1000. With (5,
    // 4, 2000) the two sides both changed; with (5, 3, 1000) the vault alone did; with (3, 3,
    // 1000) the vault's version moved on but its size says nothing, so the content has to decide.
    PlanInputBuilder builder;
    // The row and the local file carry the same identity, so a differing size or time reads as an
    // edit of the tracked file and not as another file put in its place. The vault version 2
    // against the row's 1 is what makes the revision an unseen one.
    builder.remote_file(s(path), vault_size, 2)
        .tracked_file(s(path), 3, 1000, 1, {}, s("v1:1:2:3"))
        .local_file(s(path), local_size, local_ms, s("v1:1:2:3"));
    return builder;
}

// Puts the row into the state that an earlier pass leaves after planning a conflict copy, so a
// case can check that the mark is not saved a second time.
std::function<void(PlanInput &)> conflict_already_marked()
{
    // Reaches for the first row by index, so the builder must hold a tracked item before this
    // runs. both_sides() adds exactly one, the row of the file in conflict.
    return [](PlanInput &in) { in.tracked_items[0].conflict = true; };
}

// Follows one tracked file through the ways a newer vault revision can meet the local copy. An
// edited local file stays in place and the vault version lands beside it under a conflict name; an
// unchanged one is replaced, with the old copy sent to the sync trash. Rows at version 0 need a
// further test, the metadata generation, to tell the device's own finished upload from a later one
// made elsewhere.
TEST(VaultSyncPlannerScenarios, AnUnseenVaultRevisionIsKeptBesideOrReplacesWithTheLocalCopyKept)
{
    // In the conflict cases the saved row keeps fp=3:1000 and gains the conflict mark, but not the
    // vault's v=2. The local file of 4 bytes at 2000 therefore still differs from its row after
    // the save, and the edit is not mistaken for synced content. In the replacing cases the row
    // travels inside the Download action instead and does carry v=2.
    const PlanCase cases[] = {
        {"writable, edited on both sides: the vault version beside it, the row marked, no upload",
         [] { return both_sides("a.txt", 5, 4, 2000).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 conflict updated=NOW}"}},
        {"read-only, edited on both sides: reported, then the same copy and mark",
         [] { return both_sides("a.txt", 5, 4, 2000).with(read_only()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=read-only-local-change",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 conflict updated=NOW}"}},
        {"a root id padded with blanks: the saved row carries it trimmed",
         [] {
             // Two blanks in front and one behind stand around the id here, while the expected row
             // reads root=root-1. Saving the padded form would give the row another root id than
             // its siblings.
             return both_sides("a.txt", 5, 4, 2000).with([](PlanInput &in) { in.sync_root_id = s("  root-1 "); }).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 conflict updated=NOW}"}},
        {"the row already marked: the copy without a second save",
         [] { return both_sides("a.txt", 5, 4, 2000).with(conflict_already_marked()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}"}},
        {"unchanged locally, a revision of another size: replaced, the local copy to the sync trash",
         [] { return both_sides("a.txt", 5, 3, 1000).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=2 updated=NOW}"}},
        {"unchanged locally, a revision of the same size whose content differs: the same",
         [] {
             // Vault and local file are both 3 bytes, so size cannot show the change. The digest
             // on the vault node and the path's entry in content_differs supply the proof, and the
             // plan is the same replacement as for a revision of another size. The next case drops
             // both and still expects the download, since equal size alone proves nothing.
             return both_sides("a.txt", 3, 3, 1000)
                 .with(in_set(&PlanInput::content_differs, "a.txt"))
                 .with([](PlanInput &in) { in.remote_nodes[s("a.txt")].content_sha256 = s("ab12"); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative remote{id=id:a.txt parent=root-folder kind=file size=3 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=2 updated=NOW}"}},
        {"unchanged locally, a same-size revision without a digest: downloaded, never adopted unproven",
         [] { return both_sides("a.txt", 3, 3, 1000).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative remote{id=id:a.txt parent=root-folder kind=file size=3 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=2 updated=NOW}"}},
        {"a row at version 0 (its own upload) under a later revision, edited again: uploaded",
         [] {
             // Neither side has a metadata generation here, so nothing speaks against the vault's
             // version 2 being this device's own upload. The local 4 bytes at 2000 against the
             // row's 3:1000 are then a further edit on top of it, and a plain Upload is expected
             // with no conflict copy.
             return both_sides("a.txt", 5, 4, 2000)
                 .with([](PlanInput &in) { in.tracked_items[0].object_version = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        // Another device's upload finalised after this one's, before this pass confirmed it:
        // taken for its own, the edit went up over it and the other device's version was lost.
        {"a row at version 0 (its own upload) under a revision finalised after it, edited again: kept beside",
         [] {
             // The same edit as in the case above, but with generations on both sides. The row
             // knows generation 3 and the vault stands at 4, so the revision came after the
             // device's own upload, and the plan changes from Upload to a conflict copy.
             return both_sides("a.txt", 5, 4, 2000)
                 .with([](PlanInput &in) {
                     // Version 0 alone cannot be compared with the vault's 2, which is why the
                     // generation on the next line is needed to settle whose revision it is.
                     in.tracked_items[0].object_version = 0;
                     // The saved row must still read v=0 g=3 after the conflict is marked. Raising
                     // it to 4 here would make the other device's revision look like the one this
                     // row belongs to.
                     in.tracked_items[0].metadata_generation = 3;
                     in.remote_nodes[s("a.txt")].item.edit().metadata_generation = 4;
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0", "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2 g=4}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=0 g=3 conflict updated=NOW}"}},
        {"a row at version 0 (its own upload) under a revision finalised after it, unchanged: replaced, the local copy kept",
         [] {
             // Generation 4 over 3 again means a foreign revision, but the local file is 3 bytes
             // at 1000 and equals its row. There is no edit to protect, so the file is replaced in
             // place, the old copy goes to the sync trash, and the row in the action moves on to
             // v=2 g=4.
             return both_sides("a.txt", 5, 3, 1000)
                 .with([](PlanInput &in) {
                     in.tracked_items[0].object_version = 0;
                     in.tracked_items[0].metadata_generation = 3;
                     in.remote_nodes[s("a.txt")].item.edit().metadata_generation = 4;
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0", "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative remote{id=id:a.txt parent=root-folder kind=file size=5 v=2 g=4} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=2 g=4 updated=NOW}"}},
        {"a row at version 0 (its own upload) under its own finalised revision: nothing to send again",
         [] {
             // Row and vault agree on generation 4, so the vault's revision is this device's own
             // upload, now finalised. The plan only saves the row, lifting v=0 to v=2, and
             // transfers nothing; without that save the row would stay at version 0 on the next
             // pass too.
             return both_sides("a.txt", 3, 3, 1000)
                 .with([](PlanInput &in) {
                     in.tracked_items[0].object_version = 0;
                     in.tracked_items[0].metadata_generation = 4;
                     in.remote_nodes[s("a.txt")].item.edit().metadata_generation = 4;
                     // Sizes match at 3 bytes, yet the row is taken forward on proven content, not
                     // on size. Leaving this entry out would give an input like the same-size
                     // revision without a digest above, where a download is expected.
                     in.content_matches.insert(s("a.txt"));
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0", "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 v=2 g=4 updated=NOW}"}},
        {"tracked, gone locally, a changed revision: restored",
         [] { return PlanInputBuilder().remote_file(s("a.txt"), 5, 2).tracked_file(s("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt target=@/a.txt name=a.txt reason=local-deleted-restored remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}"}},
    };
    expect_plans(cases);
}

// With no tracking row there is no common base, so the planner cannot tell which side is newer and
// falls back on content alone: different content lets the vault win, equal content joins the two.
TEST(VaultSyncPlannerScenarios, AnUntrackedLocalFileMeetsAVaultFile)
{
    const PlanCase cases[] = {
        {"other content: the vault file wins, the local copy to the sync trash",
         [] {
             // Both files are 3 bytes, so the entry in content_differs is what separates this case
             // from the next one. The local copy is moved to the sync trash and not overwritten,
             // because nothing shows whether its content was ever in the vault.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(in_set(&PlanInput::content_differs, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative reason=untracked-remote-authoritative remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 updated=NOW}"}},
        {"the same content: tracked, nothing transferred",
         [] {
             // Joining the two sides writes a row with the local file's fingerprint and identity
             // and the vault's object id. From then on the pair counts as tracked, and a later
             // edit on either side can be measured against it.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(in_set(&PlanInput::content_matches, "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 updated=NOW}"}},
    };
    expect_plans(cases);
}

// Checks where the conflict text is put into a name. The last dot marks the suffix, so
// report.final.txt becomes "report.final (...).txt"; Makefile has no dot and gets nothing after
// the bracket; in .env the whole name counts as the suffix and as the stem, so it shows up on both
// ends, as ".env (...).env".
TEST(VaultSyncPlannerScenarios, ConflictCopiesKeepTheSuffixOfTheirName)
{
    const PlanCase cases[] = {
        {"report.final.txt, Makefile and .env edited on both sides",
         [] {
             PlanInputBuilder builder = both_sides("report.final.txt", 5, 4, 2000);
             // These two are tracked without an identity, which is why their expected rows have no
             // ident= part while the row of report.final.txt has one. The expected order is .env,
             // Makefile, report.final.txt, the order of the names' character codes and not the
             // order in which they are added here.
             builder.remote_file(s("Makefile"), 5, 2)
                 .tracked_file(s("Makefile"))
                 .local_file(s("Makefile"), 4, 2000)
                 .remote_file(s(".env"), 5, 2)
                 .tracked_file(s(".env"))
                 .local_file(s(".env"), 4, 2000);
             return builder.build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download .env (VorlenFile conflict 20261228-010203).env local=.env (VorlenFile conflict S).env target=@/.env (VorlenFile conflict S).env name=.env reason=conflict remote{id=id:.env parent=root-folder kind=file size=5 v=2}",
          "SaveTracking .env row{root=root-1 path=.env local=.env id=id:.env parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 conflict updated=NOW}",
          "Download Makefile (VorlenFile conflict 20261228-010203) local=Makefile (VorlenFile conflict S) target=@/Makefile (VorlenFile conflict S) name=Makefile reason=conflict remote{id=id:Makefile parent=root-folder kind=file size=5 v=2}",
          "SaveTracking Makefile row{root=root-1 path=Makefile local=Makefile id=id:Makefile parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 conflict updated=NOW}",
          "Download report.final (VorlenFile conflict 20261228-010203).txt local=report.final (VorlenFile conflict S).txt target=@/report.final (VorlenFile conflict S).txt name=report.final.txt reason=conflict remote{id=id:report.final.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking report.final.txt row{root=root-1 path=report.final.txt local=report.final.txt id=id:report.final.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 conflict updated=NOW}"}},
    };
    expect_plans(cases);
}

// Folder d removed whole in the vault, by another device, while this one changed it: d/f.txt
// edited, d/g.txt added; d/h.txt and d/s/u.txt left as they were; d/m.txt deleted here too.
PlanInputBuilder changed_removed_folder()
{
    // No vault node is added for d or anything below it, but that absence does not say why the
    // folder is gone. A case has to add the reason itself, either in_vault_trash("d") or
    // emptied(); the two lead to different plans when nothing was changed locally.
    PlanInputBuilder builder;
    // The local state sets the roles: d/f.txt is 4 bytes at 2000 against a row of 3 at 1000,
    // d/g.txt has a file but no row, and d/m.txt has a row but no file. d/s and its file match
    // their rows. keep.txt lies outside the folder and must not turn up in a plan.
    builder.local_dir(s("d"), s("v1:d"))
        .tracked_folder(s("d"), s("v1:d"))
        .local_file(s("d/f.txt"), 4, 2000)
        .tracked_file(s("d/f.txt"))
        .local_file(s("d/g.txt"), 5, 3000)
        .local_file(s("d/h.txt"))
        .tracked_file(s("d/h.txt"))
        .local_dir(s("d/s"), s("v1:s"))
        .tracked_folder(s("d/s"), s("v1:s"))
        .local_file(s("d/s/u.txt"))
        .tracked_file(s("d/s/u.txt"))
        .tracked_file(s("d/m.txt"))
        .synced_file(s("keep.txt"));
    return builder;
}

// In the Vault Trash: the snapshot lists the folder as a root pending deletion, nothing below it.
std::function<void(PlanInput &)> in_vault_trash(const char *path)
{
    // The id is built as "id:" plus the path, the form the builder gives its tracked rows, so the
    // trashed root and the row meet by object id. The lambda keeps the bare pointer, not a copy of
    // the text; callers pass string literals, which live as long as the program, whereas a pointer
    // into a temporary string would dangle.
    return [path](PlanInput &in) { in.pending_delete_roots.append(PendingDeleteRoot{s("id:") + s(path), s(path), s(path)}); };
}

// Emptied from the Vault Trash: a tombstone for the folder and for each item it held.
PlanInputBuilder &emptied(PlanInputBuilder &builder)
{
    // d/g.txt and d/s/new.txt get no tombstone because the vault never held them. The builder
    // comes in by reference and goes back the same way, so the caller must keep it in a named
    // variable; a temporary does not bind to this parameter.
    return builder.tombstone(s("folder"), s("d"))
        .tombstone(s("folder"), s("d/s"))
        .tombstone(s("file"), s("d/f.txt"))
        .tombstone(s("file"), s("d/h.txt"))
        .tombstone(s("file"), s("d/s/u.txt"))
        .tombstone(s("file"), s("d/m.txt"));
}

// A local change the vault never saw beats a removal of its folder elsewhere: the edited and the
// new file go up again into the folder made anew; what the vault saw follows the removal into
// the sync trash, unchanged files one by one and a folder holding nothing new whole; the rows
// of the edited file lose the removed object, so nothing finds the removed folder through them.
TEST(VaultSyncPlannerScenarios, AFolderRemovedElsewhereKeepsWhatThisDeviceChangedInIt)
{
    // Reading a plan for the changed folder: d/s holds nothing new, so it leaves whole as one
    // TrashLocalTree. The row of d/f.txt is saved without id and parent but keeps fp=3:1000, so
    // the 4-byte file still counts as unsent. CreateRemoteFolder d comes before the uploads, and
    // these name their parent by parent_path, since the new folder has no id yet. Rows an action
    // merely carries along keep their old updated value; rows the plan changes show NOW.
    const PlanCase cases[] = {
        {"in the Vault Trash",
         [] { return changed_removed_folder().with(in_vault_trash("d")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree d/s local=d/s local_path=@/d/s trash=@/.vorlenfile-sync/trash/S/d/s name=s object=id:d/s row{root=root-1 path=d/s local=d/s id=id:d/s parent=id:d kind=folder fp=dir ident=v1:s deleted updated=NOW}",
          "SaveTracking d/f.txt local=d/f.txt row{root=root-1 path=d/f.txt local=d/f.txt kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}",
          "TrashLocalFile d/h.txt local=d/h.txt local_path=@/d/h.txt trash=@/.vorlenfile-sync/trash/S/d/h.txt row{root=root-1 path=d/h.txt local=d/h.txt id=id:d/h.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "TrashLocalFile d/m.txt local=d/m.txt local_path=@/d/m.txt trash=@/.vorlenfile-sync/trash/S/d/m.txt row{root=root-1 path=d/m.txt local=d/m.txt id=id:d/m.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder",
          "Upload d/f.txt local=d/f.txt local_path=@/d/f.txt name=f.txt parent_path=d",
          "Upload d/g.txt local=d/g.txt local_path=@/d/g.txt name=g.txt parent_path=d"}},
        {"emptied from the Vault Trash",
         [] {
             // A named builder is needed because emptied() takes a reference. The expected plan
             // equals the one for the folder in the Vault Trash: once something was changed
             // locally, it makes no difference whether the removal can still be undone in the
             // vault.
             PlanInputBuilder builder = changed_removed_folder();
             return emptied(builder).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree d/s local=d/s local_path=@/d/s trash=@/.vorlenfile-sync/trash/S/d/s name=s object=id:d/s row{root=root-1 path=d/s local=d/s id=id:d/s parent=id:d kind=folder fp=dir ident=v1:s deleted updated=NOW}",
          "SaveTracking d/f.txt local=d/f.txt row{root=root-1 path=d/f.txt local=d/f.txt kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}",
          "TrashLocalFile d/h.txt local=d/h.txt local_path=@/d/h.txt trash=@/.vorlenfile-sync/trash/S/d/h.txt row{root=root-1 path=d/h.txt local=d/h.txt id=id:d/h.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "TrashLocalFile d/m.txt local=d/m.txt local_path=@/d/m.txt trash=@/.vorlenfile-sync/trash/S/d/m.txt row{root=root-1 path=d/m.txt local=d/m.txt id=id:d/m.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder",
          "Upload d/f.txt local=d/f.txt local_path=@/d/f.txt name=f.txt parent_path=d",
          "Upload d/g.txt local=d/g.txt local_path=@/d/g.txt name=g.txt parent_path=d"}},
        {"emptied: a new file in a tracked subfolder keeps that folder, made anew below the new one",
         [] {
             PlanInputBuilder builder = changed_removed_folder();
             // One untracked file is enough to stop d/s from leaving as a tree. Its unchanged
             // u.txt is then trashed by itself, and a second CreateRemoteFolder appears for d/s
             // after the one for d, because a subfolder can be made only once its parent exists.
             // The upload of new.txt points at d/s.
             return emptied(builder).local_file(s("d/s/new.txt"), 6, 4000).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking d/f.txt local=d/f.txt row{root=root-1 path=d/f.txt local=d/f.txt kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}",
          "TrashLocalFile d/h.txt local=d/h.txt local_path=@/d/h.txt trash=@/.vorlenfile-sync/trash/S/d/h.txt row{root=root-1 path=d/h.txt local=d/h.txt id=id:d/h.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "TrashLocalFile d/s/u.txt local=d/s/u.txt local_path=@/d/s/u.txt trash=@/.vorlenfile-sync/trash/S/d/s/u.txt row{root=root-1 path=d/s/u.txt local=d/s/u.txt id=id:d/s/u.txt parent=id:d/s kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "TrashLocalFile d/m.txt local=d/m.txt local_path=@/d/m.txt trash=@/.vorlenfile-sync/trash/S/d/m.txt row{root=root-1 path=d/m.txt local=d/m.txt id=id:d/m.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder",
          "CreateRemoteFolder d/s local=d/s name=s parent_path=d",
          "Upload d/f.txt local=d/f.txt local_path=@/d/f.txt name=f.txt parent_path=d",
          "Upload d/g.txt local=d/g.txt local_path=@/d/g.txt name=g.txt parent_path=d",
          "Upload d/s/new.txt local=d/s/new.txt local_path=@/d/s/new.txt name=new.txt parent_path=d/s"}},
        // Another device moved d/h.txt out of the folder before removing it: it is not part of
        // the removal, and the stage that follows vault moves brings it down where it went.
        {"in the Vault Trash: a file moved out of it first follows its move",
         [] {
             // The vault file at x/h.txt has the object id id:d/h.txt, and the id, not the path,
             // ties it to the tracked row. The old copy is therefore trashed with the relocation
             // reason, and x is created and tracked at once. The file itself counts as
             // deferred_downloads=1, because the plan holds uploads and downloads wait for these.
             return changed_removed_folder()
                 .remote_folder(s("x"))
                 .remote_file(s("x/h.txt"), 3, 1, s("id:d/h.txt"))
                 .with(in_vault_trash("d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "TrashLocalTree d/s local=d/s local_path=@/d/s trash=@/.vorlenfile-sync/trash/S/d/s name=s object=id:d/s row{root=root-1 path=d/s local=d/s id=id:d/s parent=id:d kind=folder fp=dir ident=v1:s deleted updated=NOW}",
          "SaveTracking d/f.txt local=d/f.txt row{root=root-1 path=d/f.txt local=d/f.txt kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}",
          "TrashLocalFile d/m.txt local=d/m.txt local_path=@/d/m.txt trash=@/.vorlenfile-sync/trash/S/d/m.txt row{root=root-1 path=d/m.txt local=d/m.txt id=id:d/m.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "TrashLocalFile d/h.txt local=d/h.txt local_path=@/d/h.txt trash=@/.vorlenfile-sync/trash/S/d/h.txt name=h.txt object=id:d/h.txt reason=remote-relocation-local-replacement remote{id=id:d/h.txt parent=id:x kind=file size=3} row{root=root-1 path=d/h.txt local=d/h.txt id=id:d/h.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "CreateLocalDirectory x local=x local_path=@/x name=x",
          "SaveTracking x row{root=root-1 path=x local=x id=id:x parent=root-folder kind=folder fp=dir updated=NOW}",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder",
          "Upload d/f.txt local=d/f.txt local_path=@/d/f.txt name=f.txt parent_path=d",
          "Upload d/g.txt local=d/g.txt local_path=@/d/g.txt name=g.txt parent_path=d"}},
        {"in the Vault Trash: a new empty folder is a change too",
         [] {
             // d/e has neither content nor a row, so the folder entry alone must count as the
             // local change. d is made anew to hold it, d/h.txt still follows the removal by
             // itself, and no upload is expected.
             return PlanInputBuilder()
                 .local_dir(s("d"), s("v1:d"))
                 .tracked_folder(s("d"), s("v1:d"))
                 .local_file(s("d/h.txt"))
                 .tracked_file(s("d/h.txt"))
                 .local_dir(s("d/e"))
                 .with(in_vault_trash("d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile d/h.txt local=d/h.txt local_path=@/d/h.txt trash=@/.vorlenfile-sync/trash/S/d/h.txt row{root=root-1 path=d/h.txt local=d/h.txt id=id:d/h.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder",
          "CreateRemoteFolder d/e local=d/e name=e parent_path=d"}},
        // Nothing changed here: the folder follows its removal as before, whole.
        {"in the Vault Trash, unchanged: left alone until Vault Trash is emptied",
         [] {
             // With the root merely pending deletion and no local change, the expected plan is
             // empty. The local copy stays as it is, so a folder restored from the Vault Trash
             // would find it still in place.
             return PlanInputBuilder()
                 .local_dir(s("d"), s("v1:d"))
                 .tracked_folder(s("d"), s("v1:d"))
                 .local_file(s("d/h.txt"))
                 .tracked_file(s("d/h.txt"))
                 .with(in_vault_trash("d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"emptied, unchanged: the whole folder goes to the sync trash",
         [] {
             // The tombstones make the removal final, so d goes as one tree and d/h.txt gets no
             // action of its own. The row is saved as deleted before the move: should the pass
             // stop in between, the next one sees that the trash was under way and does not take
             // the files for new ones.
             return PlanInputBuilder()
                 .local_dir(s("d"), s("v1:d"))
                 .tracked_folder(s("d"), s("v1:d"))
                 .local_file(s("d/h.txt"))
                 .tracked_file(s("d/h.txt"))
                 .tombstone(s("folder"), s("d"))
                 .tombstone(s("file"), s("d/h.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d deleted updated=NOW}",
          "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d deleted updated=NOW}"}},
        // Where the rest could not go up in this pass, the folder is not taken apart.
        {"emptied, a transfer below it: held as before",
         [] {
             PlanInputBuilder builder = changed_removed_folder();
             // The one active path is the unchanged d/h.txt, yet it holds back the whole folder,
             // including the edited and the new file. The plan saves the row as deleted and
             // reports a Skip; splitting the folder now would move files about while one of them
             // is being transferred.
             return emptied(builder).with(active("d/h.txt")).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d deleted updated=NOW}",
          "Skip d local=d local_path=@/d reason=remote-folder-delete-transfer-active row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d deleted updated=NOW}"}},
        // A file of its own in the Vault Trash edited here is a new item: it goes up at its path
        // while the trashed one stays in the Vault Trash; an unchanged one waits for it to be
        // emptied.
        {"a file in the Vault Trash, edited here: goes up as a new item, its row let go",
         [] {
             // The two files differ in one fact: f.txt is 4 bytes at 2000 against its row of 3 at
             // 1000, while h.txt matches. So f.txt loses its object id in the saved row and goes
             // up into the root, and h.txt does not appear in the plan although it is a trashed
             // root as well.
             return PlanInputBuilder()
                 .local_file(s("f.txt"), 4, 2000)
                 .tracked_file(s("f.txt"))
                 .local_file(s("h.txt"))
                 .tracked_file(s("h.txt"))
                 .with(in_vault_trash("f.txt"))
                 .with(in_vault_trash("h.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking f.txt local=f.txt row{root=root-1 path=f.txt local=f.txt kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}",
          "Upload f.txt local=f.txt local_path=@/f.txt name=f.txt parent_id=root-folder"}},
        // A change of kind is a new item: it goes up beside the trashed one at once.
        {"a file in the Vault Trash turned into a folder here: the folder goes up anew",
         [] {
             // The row says file and the disk says folder, so the local entry cannot be an edit of
             // the trashed item. Unlike the edited file above, no SaveTracking is expected to let
             // the row go; the plan starts with making the folder, and the inner file follows with
             // parent_path=f.txt.
             return PlanInputBuilder()
                 .local_dir(s("f.txt"))
                 .local_file(s("f.txt/inner.txt"), 6, 4000)
                 .tracked_file(s("f.txt"))
                 .with(in_vault_trash("f.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder f.txt local=f.txt name=f.txt parent_id=root-folder",
          "Upload f.txt/inner.txt local=f.txt/inner.txt local_path=@/f.txt/inner.txt name=inner.txt parent_path=f.txt"}},
        {"in the Vault Trash, a read-only root: left alone",
         [] { return changed_removed_folder().with(in_vault_trash("d")).with(read_only()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_plans(cases);
}

// Folder d (with d/old.txt) renamed to e in the vault; every tracked entry scanned with its
// identity and a digest equal to the vault's.
PlanInputBuilder renamed_vault_folder()
{
    // The rename shows only through the object ids: the vault's e and e/old.txt keep id:d and
    // id:d/old.txt, the ids in the rows of the old paths. A vault node with an id of its own would
    // read as a new folder beside a removed one.
    PlanInputBuilder builder;
    builder.local_dir(s("d"), s("v1:d"))
        .tracked_folder(s("d"), s("v1:d"))
        .remote_folder(s("e"), s("id:d"))
        .local_file(s("d/old.txt"), 3, 1000, s("v1:o"))
        .tracked_file(s("d/old.txt"), 3, 1000, 1, {}, s("v1:o"))
        .remote_file(s("e/old.txt"), 3, 1, s("id:d/old.txt"))
        .with([](PlanInput &in) {
            // The digest must be set on both sides, here and on the vault node below. Equal
            // digests back up the matching ids, so the folder can be moved on disk in place of
            // being trashed and downloaded again.
            in.local_files[0].set_content_sha256(s("0ld"));
            in.remote_nodes[s("e/old.txt")].content_sha256 = s("0ld");
        });
    return builder;
}

// a.txt renamed to b.txt in the vault, its content proven on both sides.
PlanInputBuilder renamed_vault_file()
{
    // The single-file form of the rename above: id:a.txt now sits at b.txt. The file is the only
    // local entry, which lets cases change it later through local_files[0].
    PlanInputBuilder builder;
    builder.local_file(s("a.txt"), 3, 1000, s("v1:a"))
        .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:a"))
        .remote_file(s("b.txt"), 3, 1, s("id:a.txt"))
        .with([](PlanInput &in) {
            // This digest is what the edit case replaces with another one. In the unchanged case
            // it comes back as sha= in the RelocateLocal line, beside the identity v1:a, so the
            // action describes the very file that is to be moved.
            in.local_files[0].set_content_sha256(s("aaa"));
            in.remote_nodes[s("b.txt")].content_sha256 = s("aaa");
        });
    return builder;
}

// Sets a rename in the vault against what happened locally. A folder whose content is all tracked
// and unchanged is moved by RelocateLocal. A folder with an untracked file in it is not: the whole
// local d goes to the sync trash, e is made and its vault file downloaded. A single file is moved
// in both cases, edited or not.
TEST(VaultSyncPlannerScenarios, AMoveInTheVaultOverALocalChangeMovesAnEditedFileAndTrashesAFolderCopy)
{
    // In the case with d/new.txt the new file has no line of its own; it leaves for the sync trash
    // inside the TrashLocalTree of d. The RelocateLocal lines keep the row at its old path with
    // its old updated value, so the row still describes the state before the move.
    const PlanCase cases[] = {
        {"a renamed vault folder, nothing changed locally: the folder is moved",
         [] { return renamed_vault_folder().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal e local=e src=d src_local=d local_path=@/d target=@/e name=e object=id:d dest_ident=v1:d hashes=1 manifest=2 folder reason=remote-folder-relocation-local-match remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}"}},
        {"a renamed vault folder over a new local file",
         [] { return renamed_vault_folder().local_file(s("d/new.txt"), 6, 3000, s("v1:n")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree d local=d local_path=@/d trash=@/.vorlenfile-sync/trash/S/d name=d object=id:d dest_ident=v1:d reason=remote-relocation-local-replacement remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "CreateLocalDirectory e local=e local_path=@/e name=e",
          "SaveTracking e row{root=root-1 path=e local=e id=id:d parent=root-folder kind=folder fp=dir updated=NOW}",
          "Download e/old.txt local=e/old.txt target=@/e/old.txt name=old.txt remote{id=id:d/old.txt parent=id:d kind=file size=3}"}},
        {"a renamed vault file, unchanged locally: the file is moved",
         [] { return renamed_vault_file().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=aaa dest_ident=v1:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:a size=3 mtime=1000 updated=1799996400}"}},
        // The edit follows the move, and the next pass sends it as the moved file's next revision.
        {"a renamed vault file over a local edit",
         [] {
             return renamed_vault_file()
                 .with([](PlanInput &in) {
                     // Size, time, fingerprint and digest have to change together, because the
                     // fingerprint is made from size and time and a half-changed entry would
                     // describe no real file. The identity stays v1:a, which marks this as the
                     // same file after an edit.
                     in.local_files[0].size = 5;
                     in.local_files[0].last_modified_ms = 2000;
                     in.local_files[0].set_fingerprint(local_fingerprint(5, 2000));
                     // The expected action carries sha=bbb, the digest of the edited content,
                     // while its row still reads fp=3:1000. That gap is kept on purpose: it is how
                     // the edit is recognised once the file stands at b.txt.
                     in.local_files[0].set_content_sha256(s("bbb"));
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal b.txt local=b.txt src=a.txt src_local=a.txt local_path=@/a.txt target=@/b.txt name=b.txt object=id:a.txt sha=bbb dest_ident=v1:a hashes=1 reason=remote-relocation-local-match remote{id=id:a.txt parent=root-folder kind=file size=3} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:a size=3 mtime=1000 updated=1799996400}"}},
    };
    expect_plans(cases);
}

// ---- the action budget and a busy transfer queue -------------------------------------------------

PlanInputBuilder new_local_files(int count)
{
    // Makes up0.txt, up1.txt and so on as local files with no row and no vault node, so they count
    // as pure uploads. Keep the count at 10 or below when a case names which files fit the budget,
    // since by text up10.txt sorts before up2.txt.
    PlanInputBuilder builder;
    for (int i = 0; i < count; ++i) {
        builder.local_file(QStringLiteral("up%1.txt").arg(i));
    }
    return builder;
}

// Takes the builder by value and hands it back, so calls can be nested:
// new_vault_files(new_local_files(2), 1) gives two uploads and one download in one input. A count
// of 0 returns the builder as it came.
PlanInputBuilder new_vault_files(PlanInputBuilder builder, int count)
{
    for (int i = 0; i < count; ++i) {
        // The ids follow from the names, as in id:down0.txt, and nothing local or tracked shares
        // them, so these files are plain downloads.
        builder.remote_file(QStringLiteral("down%1.txt").arg(i));
    }
    return builder;
}

// An entry of another kind made where an item now in the Vault Trash stood was left alone for
// as long as the Vault Trash kept the item: it is new, and goes up as a new item at once, while
// the trashed item stays in the Vault Trash and the rows of what is gone here are dropped.
TEST(VaultSyncPlannerScenarios, ANewEntryWhereAnItemInTheVaultTrashStoodGoesUpAsANewItem)
{
    // The cases turn on three questions: whether the local entry is new or changed against its
    // row, whether its path is free in the vault, and whether the root may be written to now. A
    // yes to all three gives an upload or a new folder. Otherwise the expected plan is empty,
    // reports a Skip, or first clears the way and asks for another pass.
    const PlanCase cases[] = {
        {"a folder in the Vault Trash whose path holds a file",
         [] {
             // x has a folder row with two file rows below it, while the disk holds a 5-byte file
             // named x. The difference in kind makes it new, so the plan is one upload into the
             // root, with no action for the old row or for the two below it.
             return PlanInputBuilder()
                 .tracked_folder(s("x"), s("v1:x"))
                 .tracked_file(s("x/a.txt"), 3, 1000, 1, {}, s("v1:a"))
                 .tracked_file(s("x/b.txt"), 3, 1000, 1, {}, s("v1:b"))
                 .local_file(s("x"), 5, 2000, s("v1:n"))
                 .synced_file(s("keep.txt"))
                 .with(in_vault_trash("x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload x local=x local_path=@/x name=x parent_id=root-folder"}},
        {"a folder in the Vault Trash whose local trash is under way is no new entry",
         [] {
             // x/a.txt has no row and would count as a new file in a trashed folder, which makes
             // the folder go up anew. The deleted mark on x holds this back: the move to the sync
             // trash was planned before, and its remaining files must not bring the folder back
             // into the vault.
             return PlanInputBuilder()
                 .tracked_folder(s("x"), s("v1:x"))
                 .local_dir(s("x"), s("v1:x"))
                 .local_file(s("x/a.txt"), 3, 1000, s("v1:a"))
                 .with(in_vault_trash("x"))
                 .with([](PlanInput &in) { in.tracked_items[0].deleted = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"another device's new item of that name already there: two new items of one name wait",
         [] {
             // The vault's x has the id id:other-x, so it is not the trashed folder but a new item
             // at the same path. Uploading the local file would put two items of one name side by
             // side, so the plan stays empty and no counter rises either.
             return PlanInputBuilder()
                 .tracked_folder(s("x"), s("v1:x"))
                 .local_file(s("x"), 5, 2000, s("v1:n"))
                 .remote_file(s("x"), 6, 1, s("id:other-x"))
                 .with(in_vault_trash("x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"the same in a read-only root: left alone",
         [] {
             return PlanInputBuilder()
                 .tracked_folder(s("x"), s("v1:x"))
                 .tracked_file(s("x/a.txt"), 3, 1000, 1, {}, s("v1:a"))
                 .local_file(s("x"), 5, 2000, s("v1:n"))
                 .with(in_vault_trash("x"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a file in the Vault Trash whose path holds a folder",
         [] {
             // The mirror of the first case: the row says file, the disk holds a folder. The
             // folder must be made before inner.txt can go up, and the upload names it by
             // parent_path=y.txt because it has no vault id at planning time.
             return PlanInputBuilder()
                 .tracked_file(s("y.txt"), 3, 1000, 1, {}, s("v1:y"))
                 .local_dir(s("y.txt"), s("v1:m"))
                 .local_file(s("y.txt/inner.txt"), 4, 2000, s("v1:i"))
                 .synced_file(s("keep.txt"))
                 .with(in_vault_trash("y.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder y.txt local=y.txt name=y.txt parent_id=root-folder",
          "Upload y.txt/inner.txt local=y.txt/inner.txt local_path=@/y.txt/inner.txt name=inner.txt parent_path=y.txt"}},
        // The same kind: a file edited here, or one no row ties to the trashed item, is new too.
        {"a file in the Vault Trash edited here inside a live folder",
         [] {
             // Here the parent is alive in the vault, so no CreateRemoteFolder is expected and the
             // upload carries parent_id=id:d beside parent_path=d. In the cases where d itself was
             // removed, the path is all that can be given.
             return PlanInputBuilder()
                 .remote_folder(s("d"))
                 .local_dir(s("d"), s("v1:d"))
                 .tracked_folder(s("d"), s("v1:d"))
                 .tracked_file(s("d/f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("d/f.txt"), 4, 2000, s("v1:f"))
                 .with(in_vault_trash("d/f.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "SaveTracking d/f.txt local=d/f.txt row{root=root-1 path=d/f.txt local=d/f.txt kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=NOW}",
          "Upload d/f.txt local=d/f.txt local_path=@/d/f.txt name=f.txt parent_path=d parent_id=id:d"}},
        {"a file no row tracks where a file in the Vault Trash stood",
         [] {
             // With no row there is nothing that must let go of the trashed item, so the Upload
             // stands alone without the SaveTracking that the case above needs first.
             return PlanInputBuilder()
                 .local_file(s("n.txt"), 5, 2000, s("v1:n"))
                 .synced_file(s("keep.txt"))
                 .with(in_vault_trash("n.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload n.txt local=n.txt local_path=@/n.txt name=n.txt parent_id=root-folder"}},
        // A row that let go of the trashed item holds an edit whose upload did not land yet.
        {"a row already let go of the trashed item: its file goes up again",
         [] {
             // The cleared object id is the state that the SaveTracking of an earlier pass leaves
             // behind. The plan must not save it again but repeat the upload, otherwise an edit
             // whose first upload did not land would remain on this device alone.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("f.txt"), 4, 2000, s("v1:f"))
                 .with([](PlanInput &in) { in.tracked_items[0].object_id.clear(); })
                 .with(in_vault_trash("f.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload f.txt local=f.txt local_path=@/f.txt name=f.txt parent_id=root-folder"}},
        {"an edited file in the Vault Trash while the transfer queue is busy: waits",
         [] {
             // The wait is switched on through remote_delete_reconcile here, not through
             // queue_busy(). The plan is empty and contains no Skip, and the row still holds its
             // object id, so a later pass starts from an unchanged state.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("f.txt"), 4, 2000, s("v1:f"))
                 .with(in_vault_trash("f.txt"))
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"an edited file in the Vault Trash in a read-only root: left alone",
         [] {
             // No Skip line is expected, in contrast to the read-only file edited on both sides,
             // which is reported as read-only-local-change. Nor is the row released, as letting go
             // of the trashed item makes sense only with an upload to follow.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("f.txt"), 4, 2000, s("v1:f"))
                 .with(in_vault_trash("f.txt"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"an edited file in the Vault Trash while another Vault Trash item is not located: waits",
         [] {
             // id:nowhere is added to the set of trashed ids but has no entry in
             // pending_delete_roots, so its path is unknown. While one trashed item cannot be
             // placed, the edit is reported with a Skip and not sent, and its row keeps the object
             // id for the next pass.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("f.txt"), 4, 2000, s("v1:f"))
                 .with(in_vault_trash("f.txt"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids.insert(s("id:nowhere")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip f.txt local=f.txt local_path=@/f.txt name=f.txt reason=remote-deleted-local-changed"}},
        {"an unchanged copy of a file in the Vault Trash: kept here, left alone",
         [] {
             // Size 3 and time 1000 equal the row, so there is no edit to send. The copy is not
             // trashed either, since the vault still keeps the item and no new one claims its
             // path.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .local_file(s("f.txt"), 3, 1000, s("v1:f"))
                 .with(in_vault_trash("f.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        // The side that removed the file holds nothing in the new item's way: its row lets go
        // of the trashed file, whose name it kept, and the next pass brings the new file down.
        {"a file removed here, in the Vault Trash, whose path holds another device's new file",
         [] {
             // The trashed file is given by id alone, because the path f.txt now belongs to
             // id:new-f. The saved row drops id:f.txt, and follow_up=1 asks for another pass; the
             // download is not planned in this one, nor is it counted as deferred.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids = {s("id:f.txt")}; })
                 .remote_file(s("f.txt"), 4, 1, s("id:new-f"))
                 .synced_file(s("keep.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "SaveTracking f.txt local=f.txt row{root=root-1 path=f.txt local=f.txt kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=NOW}"}},
        {"the next pass: the new file comes down",
         [] {
             // Starts from the row as the previous case saves it, without an object id. The row
             // still stands while the file is gone, so the download of id:new-f carries the reason
             // local-deleted-restored. It has no trash= part, since there is no local file to move
             // away.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .with([](PlanInput &in) { in.tracked_items[0].object_id.clear(); })
                 .remote_file(s("f.txt"), 4, 1, s("id:new-f"))
                 .synced_file(s("keep.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download f.txt local=f.txt target=@/f.txt name=f.txt reason=local-deleted-restored remote{id=id:new-f parent=root-folder kind=file size=4}"}},
        {"the same while a transfer runs there: waits",
         [] {
             // A transfer at f.txt may still depend on the row, so the row is left untouched and
             // follow_up stays 0, unlike the case two above with the same file and no transfer.
             return PlanInputBuilder()
                 .tracked_file(s("f.txt"), 3, 1000, 1, {}, s("v1:f"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids = {s("id:f.txt")}; })
                 .remote_file(s("f.txt"), 4, 1, s("id:new-f"))
                 .with(active("f.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        // The other device's side: its unchanged copies give way to the new items.
        {"unchanged copies of a folder and a file in the Vault Trash whose places hold new vault items",
         [] {
             // Both kinds swap places: the folder x meets a new vault file and the file y.txt a
             // new vault folder. The copies equal their rows, so they can go to the sync trash.
             // The new items are not fetched in the same plan; follow_up=1 brings the pass that
             // finds both paths free. Only the folder's row is marked deleted, the file's row is
             // carried as it was.
             return PlanInputBuilder()
                 .local_dir(s("x"), s("v1:x"))
                 .tracked_folder(s("x"), s("v1:x"))
                 .local_file(s("x/a.txt"), 3, 1000, s("v1:a"))
                 .tracked_file(s("x/a.txt"), 3, 1000, 1, {}, s("v1:a"))
                 .local_file(s("y.txt"), 3, 1000, s("v1:y"))
                 .tracked_file(s("y.txt"), 3, 1000, 1, {}, s("v1:y"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids = {s("id:x"), s("id:y.txt")}; })
                 .remote_file(s("x"), 5, 1, s("id:new-x"))
                 .remote_folder(s("y.txt"), s("id:new-y"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "TrashLocalTree x local=x local_path=@/x trash=@/.vorlenfile-sync/trash/S/x name=x object=id:x row{root=root-1 path=x local=x id=id:x parent=root-folder kind=folder fp=dir ident=v1:x deleted updated=NOW}",
          "TrashLocalFile y.txt local=y.txt local_path=@/y.txt trash=@/.vorlenfile-sync/trash/S/y.txt name=y.txt object=id:y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 updated=1799996400}"}},
        {"a changed copy stays where it is",
         [] {
             // 4 bytes at 2000 against a row of 3 at 1000 is an edit, so the copy may not give way
             // to id:new-y. It cannot go up either, as the new folder holds its name, and so a
             // Skip reports it and no further pass is asked for.
             return PlanInputBuilder()
                 .tracked_file(s("y.txt"), 3, 1000, 1, {}, s("v1:y"))
                 .local_file(s("y.txt"), 4, 2000, s("v1:y"))
                 .with([](PlanInput &in) { in.pending_delete_root_ids = {s("id:y.txt")}; })
                 .remote_folder(s("y.txt"), s("id:new-y"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip y.txt local=y.txt local_path=@/y.txt name=y.txt reason=remote-deleted-local-changed"}},
    };
    expect_plans(cases);
}

// A file found again below its own path (moved into a new folder of its name, or its freed inode
// number given to a new file there) was matched as a move that needs the file's own vault name
// for the folder: skipped on every pass for good. It is the file's deletion, and new entries.
TEST(VaultSyncPlannerScenarios, AFileFoundBelowItsOwnPathIsNoMove)
{
    const PlanCase cases[] = {
        {"by identity",
         [] {
             // inside.txt has the identity, size and time of the row of y.txt, which would make it
             // a perfect match for a move. Since it lies below y.txt, the file is treated as gone:
             // the row gets a missing stamp, and follow_up=1 asks for a pass that can check again.
             // Neither the deletion nor the new folder is planned yet.
             return PlanInputBuilder()
                 .tracked_file(s("y.txt"), 3, 1000, 1, {}, s("v1:y"))
                 .remote_file(s("y.txt"))
                 .local_dir(s("y.txt"), s("v1:d"))
                 .local_file(s("y.txt/inside.txt"), 3, 1000, s("v1:y"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "SaveTracking y.txt local=y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 missing=NOWMS updated=NOW}"}},
        {"by identity, missing past the deletion's wait",
         [] {
             return PlanInputBuilder()
                 .tracked_file(s("y.txt"), 3, 1000, 1, {}, s("v1:y"))
                 .remote_file(s("y.txt"))
                 .local_dir(s("y.txt"), s("v1:d"))
                 .local_file(s("y.txt/inside.txt"), 3, 1000, s("v1:y"))
                 .with([](PlanInput &in) { in.tracked_items[0].local_missing_since_ms = vault_sync_planner_testing::kNowMs - 2000; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote y.txt local=y.txt src=y.txt src_local=y.txt local_path=@/y.txt name=y.txt object=id:y.txt delete_local=y.txt reason=local-deleted-vault-trash remote{id=id:y.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 missing=1799999998000 updated=1799996400}"}},
    };
    expect_plans(cases);
}

// Checks how many transfers one plan may hold and which ones step back. The budget counts uploads,
// downloads and conflict copies; making folders and saving rows is free of it. An upload in the
// plan makes the downloads wait whatever the budget, and a busy queue holds back downloads but not
// uploads.
TEST(VaultSyncPlannerScenarios, UploadsAndDownloadsGoThroughTheBudgetAndWaitForABusyQueue)
{
    // Planned and deferred transfers add up to the demand: five uploads with a budget of 3 give
    // three Upload lines and deferred_uploads=2, and three downloads with a budget of 2 give
    // deferred_downloads=1. With one upload and three vault files, all three downloads are
    // deferred although no budget is set. In the busy case the count of 3 is two new files plus
    // the conflict copy of a.txt.
    const PlanCase cases[] = {
        {"a budget of 3 with five uploads",
         [] { return new_local_files(5).with(budget(3)).build(); },
         {"deferred_uploads=2 deferred_downloads=0 follow_up=0",
          "Upload up0.txt local=up0.txt local_path=@/up0.txt name=up0.txt parent_id=root-folder",
          "Upload up1.txt local=up1.txt local_path=@/up1.txt name=up1.txt parent_id=root-folder",
          "Upload up2.txt local=up2.txt local_path=@/up2.txt name=up2.txt parent_id=root-folder"}},
        {"a budget of 0: uploads counted, folders and tracking unaffected, downloads still wait",
         [] { return new_vault_files(new_local_files(2), 1).local_dir(s("n")).remote_folder(s("r")).with(budget(0)).build(); },
         {"deferred_uploads=2 deferred_downloads=1 follow_up=0",
          "CreateLocalDirectory r local=r local_path=@/r name=r",
          "SaveTracking r row{root=root-1 path=r local=r id=id:r parent=root-folder kind=folder fp=dir updated=NOW}",
          "CreateRemoteFolder n local=n name=n parent_id=root-folder"}},
        {"a budget of 0 with downloads only",
         [] { return new_vault_files(PlanInputBuilder(), 3).with(budget(0)).build(); },
         {"deferred_uploads=0 deferred_downloads=3 follow_up=0"}},
        {"a budget of 2 with three downloads",
         [] { return new_vault_files(PlanInputBuilder(), 3).with(budget(2)).build(); },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Download down0.txt local=down0.txt target=@/down0.txt name=down0.txt remote{id=id:down0.txt parent=root-folder kind=file size=3}",
          "Download down1.txt local=down1.txt target=@/down1.txt name=down1.txt remote{id=id:down1.txt parent=root-folder kind=file size=3}"}},
        {"any negative budget is no limit",
         [] { return new_vault_files(PlanInputBuilder(), 2).with(budget(-9)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download down0.txt local=down0.txt target=@/down0.txt name=down0.txt remote{id=id:down0.txt parent=root-folder kind=file size=3}",
          "Download down1.txt local=down1.txt target=@/down1.txt name=down1.txt remote{id=id:down1.txt parent=root-folder kind=file size=3}"}},
        {"one upload with three new vault files: every download waits",
         [] { return new_vault_files(new_local_files(1), 3).build(); },
         {"deferred_uploads=0 deferred_downloads=3 follow_up=0",
          "Upload up0.txt local=up0.txt local_path=@/up0.txt name=up0.txt parent_id=root-folder"}},
        {"a busy queue: downloads and the conflict copy wait, the row is not marked, uploads go",
         [] { return new_vault_files(both_sides("a.txt", 5, 4, 2000), 2).local_file(s("up.txt")).with(queue_busy()).build(); },
         {"deferred_uploads=0 deferred_downloads=3 follow_up=0",
          "Upload up.txt local=up.txt local_path=@/up.txt name=up.txt parent_id=root-folder"}},
        {"a busy queue without uploads: still no download",
         [] { return new_vault_files(PlanInputBuilder(), 2).with(queue_busy()).build(); },
         {"deferred_uploads=0 deferred_downloads=2 follow_up=0"}},
        {"a budget of 1 with two conflict copies: the row of the deferred one is not marked",
         [] {
             // Two conflicts compete for a single slot. a.txt takes it, and its SaveTracking comes
             // along without using budget. b.txt is counted in deferred_downloads=1 and its row
             // gets no mark, because the mark belongs with a copy that is really planned.
             PlanInputBuilder builder = both_sides("a.txt", 5, 4, 2000);
             // Built by hand with the numbers both_sides() uses, 5 bytes at version 2 against a
             // local 4 at 2000, since that helper starts a builder of its own and cannot add to
             // one.
             builder.remote_file(s("b.txt"), 5, 2).tracked_file(s("b.txt")).local_file(s("b.txt"), 4, 2000);
             return builder.with(budget(1)).build();
         },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 conflict updated=NOW}"}},
    };
    expect_plans(cases);
}

} // namespace vault_sync_planner_scenarios_test
} // namespace vorlen::desktop::vault_sync
