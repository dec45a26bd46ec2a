/*
 * Checks which downloads and local removals the sync planner orders for given vault, disk and
 * tracking states. A case pairs a lambda that builds a PlanInput through PlanInputBuilder with the
 * text lines its plan must print, and the tables go to expect_plans. Deviations from the builder's
 * usual state are patched in by functions passed to `with`, two of which are defined here. The
 * first test starts from files present in the vault, the second from an upload that may hold
 * downloads back, the third from tracked files that the vault no longer lists or has tombstoned.
 */
#include "plan_case_table.h"

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_downloads_test {

using vault_sync_planner_testing::active;
using vault_sync_planner_testing::case_insensitive;
using vault_sync_planner_testing::change_stamps;
using vault_sync_planner_testing::expect_plans;
using vault_sync_planner_testing::kNowSeconds;
using vault_sync_planner_testing::PlanCase;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::read_only;
using vault_sync_planner_testing::s;

// A second vault item that asked for `requested` and got `path` instead.
std::function<void(PlanInput &)> duplicate_of(const char *path, const char *requested)
{
    // The raw pointers are captured, not the text, and s() runs when the lambda does. Callers must
    // pass strings that live that long, as the literals in the tables do.
    return [path, requested](PlanInput &in) {
        // The key is the unique vault path, so `path` has to be spelled exactly as in the
        // remote_file call that added the node.
        RemoteNode &node = in.remote_nodes[s(path)];
        node.set_duplicate_of(s(requested));
    };
}

// Without tombstone support, the row of a.txt was saved that long ago.
std::function<void(PlanInput &)> no_tombstones_row_age(std::int64_t seconds)
{
    return [seconds](PlanInput &in) {
        // Version 0 makes a file's absence from the vault listing the sole sign of its deletion,
        // so the age of its row starts to matter.
        in.tombstone_protocol_version = 0;
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            // Other rows, such as that of keep.txt, keep the age the builder gave them. With no
            // row for a.txt the loop changes nothing and reports nothing.
            if (row.relative_path == s("a.txt")) {
                // The age is counted back from the planner's fixed clock: 301 gives 1800000000 -
                // 301 = 1799999699, the `updated` value expected further down. An age of 0 prints
                // as NOW.
                row.updated_at = kNowSeconds - seconds;
            }
        }
    };
}

// ---- the walk over vault files -------------------------------------------------------------------

TEST(VaultSyncPlannerDownloads, VaultFilesAreDownloadedBesideOrOverTheLocalOne)
{
    // An expected list opens with the counter line; if nothing follows, the plan must hold no
    // action. Paths under the sync root print as @/, and a version is printed when it is not 1, so
    // `v=2` marks a newer vault revision.
    const PlanCase cases[] = {
        {"a new vault file is downloaded",
         [] { return PlanInputBuilder().remote_file(s("v/new.txt"), 7).synced_folder(s("v")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download v/new.txt local=v/new.txt target=@/v/new.txt name=new.txt remote{id=id:v/new.txt parent=id:v kind=file size=7}"}},
        {"case-insensitive: a new vault file whose name a local file holds in other case becomes a conflict copy",
         [] {
             // Report.txt would land on the existing report.txt on such a disk. The conflict label
             // goes before the extension of the local name, while `name=` keeps the vault's own
             // spelling.
             return PlanInputBuilder().synced_file(s("report.txt")).remote_file(s("Report.txt")).with(case_insensitive()).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download Report (VorlenFile conflict 20261228-010203).txt local=Report (VorlenFile conflict S).txt target=@/Report (VorlenFile conflict S).txt name=Report.txt reason=case-collision remote{id=id:Report.txt parent=root-folder kind=file size=3}"}},
        {"case-sensitive: the same vault file is downloaded under its own name",
         [] { return PlanInputBuilder().synced_file(s("report.txt")).remote_file(s("Report.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download Report.txt local=Report.txt target=@/Report.txt name=Report.txt remote{id=id:Report.txt parent=root-folder kind=file size=3}"}},
        {"case-insensitive: a composed and a decomposed name are one name",
         [] {
             // The first name has one code point for the accented letter, U+00E9, the second a
             // plain e followed by U+0301. A byte comparison would call them different and let the
             // download overwrite the local file. The copy's name keeps the vault's decomposed
             // form.
             return PlanInputBuilder()
                 .synced_file(s("caf\u00e9.txt"))
                 .remote_file(s("cafe\u0301.txt"))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download cafe\u0301 (VorlenFile conflict 20261228-010203).txt local=cafe\u0301 (VorlenFile conflict S).txt target=@/cafe\u0301 (VorlenFile conflict S).txt name=cafe\u0301.txt reason=case-collision remote{id=id:cafe\u0301.txt parent=root-folder kind=file size=3}"}},
        {"read-only: a tracked file gone locally under a case peer is restored beside it",
         [] {
             // The row's exact spelling a.txt is gone, but on this disk that path still reaches
             // A.txt. Restoring a.txt in place would therefore overwrite A.txt, so the vault file
             // arrives as a conflict copy, and A.txt itself is reported as a change that read-only
             // mode does not send.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("A.txt"))
                 .with(case_insensitive())
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip A.txt reason=read-only-local-change",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=case-collision remote{id=id:a.txt parent=root-folder kind=file size=3}"}},
        {"read-only: a tracked file deleted locally is restored",
         [] { return PlanInputBuilder().remote_file(s("a.txt")).tracked_file(s("a.txt")).with(read_only()).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt target=@/a.txt name=a.txt reason=local-deleted-restored remote{id=id:a.txt parent=root-folder kind=file size=3}"}},
        {"read-only, no tombstones: a tracked folder the vault turned into a file stays, nothing lands on it",
         [] {
             // The vault file has the same id, id:d, as the tracked folder, so this is one object
             // that changed its kind. The folder is still on disk, and the empty plan means it is
             // neither trashed nor used as a download target.
             return PlanInputBuilder()
                 .local_dir(s("d"))
                 .tracked_folder(s("d"))
                 .remote_file(s("d"), 3, 0, s("id:d"))
                 .with([](PlanInput &in) {
                     // Index 0 is the row of d, since tracked_folder is the one call here that
                     // adds a row.
                     in.tracked_items[0].object_version = 0;
                     in.tombstone_protocol_version = 0;
                 })
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a new vault file where an untracked local folder stands leaves the folder be",
         [] { return PlanInputBuilder().local_dir(s("d")).remote_file(s("d")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder d local=d name=d parent_id=root-folder"}},
        {"a new vault file where a local file tracked under another vault name stands goes beside it",
         [] {
             // synced_file fills the vault tree, the local list and the tracking rows under
             // old.txt; the patch then moves the local side of all three to a.txt. The vault's new
             // a.txt has another id, so the local a.txt is not its earlier revision and must not
             // be overwritten.
             return PlanInputBuilder()
                 .synced_file(s("old.txt"))
                 .remote_file(s("a.txt"), 5)
                 .with([](PlanInput &in) {
                     // The row, the vault node and the local entry have to agree on a.txt. If one
                     // still said old.txt locally, the input would no longer describe a settled
                     // file with two names.
                     in.tracked_items[0].set_local_relative_path(s("a.txt"));
                     in.remote_nodes[s("old.txt")].local_relative_path = s("a.txt");
                     in.local_files[0].set_relative_path(s("a.txt"));
                     // The local entry stores its folder and name apart from its relative path, so
                     // they are patched too. The folder is the sync root itself because a.txt lies
                     // directly in it.
                     in.local_files[0].set_folder_path(s("/sync/root"));
                     in.local_files[0].set_name(s("a.txt"));
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5}"}},
        {"a vault revision over a file written over in place with its size and time: downloaded beside it",
         [] {
             // Size 3, time 1000 and identity v1:1:2:3 all match the row, so the change time is
             // what gives the edit away: 700 on disk against 500 in the row. Revision 2 goes
             // beside the file. The saved row is marked as a conflict and keeps ctime=500 and the
             // old version, so it does not claim that the local file holds revision 2.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 5, 2)
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 700, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (VorlenFile conflict 20261228-010203).txt local=a (VorlenFile conflict S).txt target=@/a (VorlenFile conflict S).txt name=a.txt reason=conflict remote{id=id:a.txt parent=root-folder kind=file size=5 v=2}",
          "SaveTracking a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=500 conflict updated=NOW}"}},
        {"a vault revision over a file of the change time its row kept: downloaded over it",
         [] {
             // With 500 on both sides the file counts as untouched and may be replaced. The action
             // carries a trash path for the old file and `dest_ident`, the identity of the file it
             // expects to replace. Its row already has v=2 but still the old fingerprint 3:1000,
             // although the vault file has 5 bytes.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 5, 2)
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .with(change_stamps("a.txt", 500, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a.txt local=a.txt local_path=@/a.txt target=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt name=a.txt dest_ident=v1:1:2:3 authoritative remote{id=id:a.txt parent=root-folder kind=file size=5 v=2} row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=500 v=2 updated=NOW}"}},
        {"a vault duplicate whose requested name holds a local file of its size is that file's copy",
         [] {
             // Both files have the builder's default size of 3 bytes, and equal size is enough for
             // the match here. Downloading a (2).txt would put a second copy of a.txt on disk.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"))
                 .remote_file(s("a (2).txt"))
                 .with(duplicate_of("a (2).txt", "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a (2).txt reason=duplicate-remote-name-local-source"}},
        {"a vault duplicate of another size is downloaded under its unique name",
         [] {
             // 9 bytes against 3 rules out a copy of a.txt, so the vault's content has to come
             // down.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"))
                 .remote_file(s("a (2).txt"), 9)
                 .with(duplicate_of("a (2).txt", "a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (2).txt local=a (2).txt target=@/a (2).txt name=a (2).txt remote{id=id:a (2).txt parent=root-folder kind=file size=9}"}},
        {"read-only: the duplicate rule does not apply",
         [] {
             // The sizes match at 3 bytes just as in the skipped duplicate above, so read-only
             // mode alone turns the skip into a download.
             return PlanInputBuilder()
                 .synced_file(s("a.txt"))
                 .remote_file(s("a (2).txt"))
                 .with(duplicate_of("a (2).txt", "a.txt"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download a (2).txt local=a (2).txt target=@/a (2).txt name=a (2).txt remote{id=id:a (2).txt parent=root-folder kind=file size=3}"}},
        {"a tombstoned vault file still in the tree is never downloaded",
         [] { return PlanInputBuilder().remote_file(s("a.txt")).tombstone(s("file"), s("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a transfer at the path holds the download back",
         [] { return PlanInputBuilder().remote_file(s("a.txt")).with(active("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a transfer at the conflict copy's path holds the conflict download back",
         [] {
             // Both sides changed: the vault is at version 2 against the row's 1, and the local
             // file is 4:2000 against 3:1000. The running transfer is listed under the stamped
             // copy's name, not a.txt, so the planner has to work out that name before it looks
             // for transfers. The conflict row is held back along with the download.
             return PlanInputBuilder()
                 .remote_file(s("a.txt"), 5, 2)
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .with(active("a (VorlenFile conflict 20261228-010203).txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a vault file whose name turns into a control path locally is never written",
         [] {
             // The vault name has a space before the slash and so differs from the control folder,
             // but its local spelling lacks the space and points into .vorlenfile-sync, where the
             // sync trash lies. A check of the vault path alone would let this one through.
             return PlanInputBuilder()
                 .remote_file(s(".vorlenfile-sync /x"))
                 .with([](PlanInput &in) {
                     // The node stays keyed by its vault path with the space; just its local path
                     // changes.
                     in.remote_nodes[s(".vorlenfile-sync /x")].local_relative_path = s(".vorlenfile-sync/x");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a folder now stands where a tracked file was: the vault file is not downloaded onto it",
         [] {
             // A download to a would have to displace the folder and whatever is in it. Read-only
             // mode also leaves out the CreateRemoteFolder line that the untracked folder d gets
             // above.
             return PlanInputBuilder().remote_file(s("a")).tracked_file(s("a")).local_dir(s("a")).with(read_only()).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a vault file inside a folder pending deletion waits",
         [] {
             // Neither p nor p/a.txt is on disk, so without the pending deletion both would look
             // new. The plan creates no local folder and downloads nothing, which keeps a folder
             // on its way out from coming back.
             return PlanInputBuilder()
                 .remote_folder(s("p"))
                 .remote_file(s("p/a.txt"))
                 .with([](PlanInput &in) {
                     // The entry names the folder by its id and its paths. p/a.txt is not listed
                     // itself and is covered because it lies below p.
                     in.pending_delete_roots.append(PendingDeleteRoot{s("id:p"), s("p"), s("p")});
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_plans(cases);
}

// ---- uploads first, unless the vault refused one for good -------------------------------------

// a.txt edited here (5 bytes at 2000 ms), n.txt new in the vault; `refused` is the fingerprint
// a.txt's last upload was refused with, none when empty.
PlanInput edited_beside_new_vault_file(const QString &refused)
{
    // a.txt has the default row 3:1000, so 5:2000 reads as a local edit, while its vault version
    // still equals the row's and gives no conflict. n.txt has neither a row nor a local file.
    PlanInputBuilder builder;
    builder.local_file(s("a.txt"), 5, 2000).remote_file(s("a.txt")).tracked_file(s("a.txt")).remote_file(s("n.txt"));
    // An empty string means there was no refusal, so no entry is made for it. The lambda holds its
    // own copy of the fingerprint.
    if (!refused.isEmpty())
        builder.with([refused](PlanInput &in) { in.refused_uploads.insert(s("a.txt"), refused); });
    return builder.build();
}

// A refusal counts for one path with one fingerprint. While a.txt is 5:2000, a refusal of 5:2000
// drops the upload and frees n.txt to download; a refusal of 4:1500 belongs to older content, so
// a.txt is sent and n.txt is counted in deferred_downloads=1.
TEST(VaultSyncPlannerDownloads, AnUploadRefusedForTheSameBytesHoldsBackNoDownload)
{
    const PlanCase cases[] = {
        {"an upload waits for nothing refused: downloads wait for it",
         [] { return edited_beside_new_vault_file({}); },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"the same bytes were refused: not sent again, the vault's new file comes down, the edit stays",
         [] { return edited_beside_new_vault_file(local_fingerprint(5, 2000)); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download n.txt local=n.txt target=@/n.txt name=n.txt remote{id=id:n.txt parent=root-folder kind=file size=3}"}},
        {"the file changed since its upload was refused: it goes up again and downloads wait",
         [] { return edited_beside_new_vault_file(local_fingerprint(4, 1500)); },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
        {"a refusal of another path changes nothing here",
         [] {
             // The scene is written out because the helper can file a refusal under a.txt alone.
             // The fingerprint equals that of a.txt, so a lookup by fingerprint without the path
             // would wrongly drop the upload.
             return PlanInputBuilder()
                 .local_file(s("a.txt"), 5, 2000)
                 .remote_file(s("a.txt"))
                 .tracked_file(s("a.txt"))
                 .remote_file(s("n.txt"))
                 .with([](PlanInput &in) { in.refused_uploads.insert(s("b.txt"), local_fingerprint(5, 2000)); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Upload a.txt local=a.txt local_path=@/a.txt name=a.txt parent_id=root-folder"}},
    };
    expect_plans(cases);
}

// ---- the walk over tracked files -----------------------------------------------------------------

TEST(VaultSyncPlannerDownloads, FilesDeletedInTheVaultLeaveOnlyWhenProvenAndUnchanged)
{
    // A local file goes to the trash on two conditions: the deletion is proven, by a tombstone or
    // by a row old enough when tombstones are off, and the file still matches its row in size,
    // time, identity and change time. If the deletion is proven but the file differs, it is
    // reported and left in place.
    const PlanCase cases[] = {
        {"a tombstone over an unchanged file: the file goes to the sync trash",
         [] { return PlanInputBuilder().tracked_file(s("a.txt")).local_file(s("a.txt")).tombstone(s("file"), s("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}"}},
        {"a tombstone over a changed file: reported, never trashed",
         [] {
             // 4:2000 differs from the row's 3:1000, so trashing the file would take away an edit
             // the vault has never received.
             return PlanInputBuilder().tracked_file(s("a.txt")).local_file(s("a.txt"), 4, 2000).tombstone(s("file"), s("a.txt")).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-deleted-local-changed"}},
        {"a tombstone over a file replaced by another of its size and time: reported, never trashed",
         [] {
             // Size and time agree at 3:1000, and the identity alone differs: v1:1:2:9 on disk,
             // v1:1:2:3 in the row. A check of the fingerprint alone would trash the new file.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:9"))
                 .tombstone(s("file"), s("a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-deleted-local-changed"}},
        {"a tombstone over a file written over in place with its size and time: reported, never trashed",
         [] {
             // Here the identity matches as well, and the change time of 700 against the row's 500
             // is the one remaining sign of the edit.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .tombstone(s("file"), s("a.txt"))
                 .with(change_stamps("a.txt", 700, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-deleted-local-changed"}},
        {"a tombstone over a file of the change time its row kept: the file goes to the sync trash",
         [] {
             // The counterpart with equal change times. The row in the action is the saved one,
             // not a refreshed one: `updated` stays at 1799996400, an hour before the planner's
             // clock.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"), 3, 1000, 1, {}, s("v1:1:2:3"))
                 .local_file(s("a.txt"), 3, 1000, s("v1:1:2:3"))
                 .tombstone(s("file"), s("a.txt"))
                 .with(change_stamps("a.txt", 500, 500))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:1:2:3 size=3 mtime=1000 ctime=500 updated=1799996400}"}},
        {"a tombstone over a file already gone locally: its tracked path is named for the pass",
         [] {
             // No local entry exists for d/a.txt, yet the plan still has a trash action, with its
             // path taken from the tracking row. The cases below show when this must not happen:
             // when something else now has that path, or is about to get it in the same plan.
             return PlanInputBuilder()
                 .synced_folder(s("d"))
                 .tracked_file(s("d/a.txt"))
                 .tombstone(s("file"), s("d/a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile d/a.txt local=d/a.txt local_path=@/d/a.txt trash=@/.vorlenfile-sync/trash/S/d/a.txt row{root=root-1 path=d/a.txt local=d/a.txt id=id:d/a.txt parent=id:d kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}"}},
        {"a tombstone over a tracked file whose path now holds a folder: the folder stays",
         [] {
             // An action that names a would move the whole folder to the trash, although the
             // tombstone speaks of a file.
             return PlanInputBuilder()
                 .tracked_file(s("a"))
                 .local_dir(s("a"))
                 .tombstone(s("file"), s("a"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"case-insensitive: a tombstone over a file renamed in case only leaves the renamed file",
         [] {
             // a.txt is missing under its exact spelling, which looks like a file already gone. On
             // a case-insensitive disk a trash action for a.txt would still reach A.txt and remove
             // the user's 4 byte edit, so the plan has no such line.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("A.txt"), 4, 2000)
                 .tombstone(s("file"), s("a.txt"))
                 .with(case_insensitive())
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip A.txt reason=read-only-local-change"}},
        {"a tombstoned file gone locally whose vault path now holds a folder: the folder created here stays",
         [] {
             // The folder is a new vault object with its own id, id:a-folder, at the path of the
             // deleted file. A trash action for a in the same plan could take away the directory
             // this plan creates.
             return PlanInputBuilder()
                 .tracked_file(s("a"))
                 .tombstone(s("file"), s("a"))
                 .remote_folder(s("a"), s("id:a-folder"))
                 .with(read_only())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateLocalDirectory a local=a local_path=@/a name=a",
          "SaveTracking a row{root=root-1 path=a local=a id=id:a-folder parent=root-folder kind=folder fp=dir updated=NOW}"}},
        {"case-insensitive: a tombstoned file gone locally whose place a vault file spelled otherwise takes: the download stays",
         [] {
             // report.txt and Report.txt are one place on this disk, so the old path must be
             // compared with case folded; otherwise a trash action for report.txt could remove the
             // fresh download. No local file holds the name, so the download needs no conflict
             // copy.
             return PlanInputBuilder()
                 .tracked_file(s("report.txt"))
                 .tombstone(s("file"), s("report.txt"))
                 .remote_file(s("Report.txt"), 3, 1, s("id:other"))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download Report.txt local=Report.txt target=@/Report.txt name=Report.txt remote{id=id:other parent=root-folder kind=file size=3}"}},
        {"tombstones supported but none for the file: nothing is trashed",
         [] { return PlanInputBuilder().synced_file(s("keep.txt")).tracked_file(s("a.txt")).local_file(s("a.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"without tombstones, a row saved 299 s ago: the disappearance is not trusted yet",
         [] {
             // Without tombstones a file may be missing from the listing because its row is newer
             // than the listing's view, so a recent row is not taken as proof.
             return PlanInputBuilder().synced_file(s("keep.txt")).tracked_file(s("a.txt")).local_file(s("a.txt")).with(no_tombstones_row_age(299)).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"without tombstones, a row saved 300 s ago: still inside the window",
         [] {
             // The edge itself: an age equal to the window of 300 s is still too recent, so the
             // comparison has to be strict.
             return PlanInputBuilder().synced_file(s("keep.txt")).tracked_file(s("a.txt")).local_file(s("a.txt")).with(no_tombstones_row_age(300)).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"without tombstones, a row saved 301 s ago: an unchanged file goes to the sync trash",
         [] {
             // 301 > 300, one second past the edge, and the absence now counts as a deletion.
             return PlanInputBuilder().synced_file(s("keep.txt")).tracked_file(s("a.txt")).local_file(s("a.txt")).with(no_tombstones_row_age(301)).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=1799999699}"}},
        {"without tombstones, a row saved 301 s ago: a changed file is reported",
         [] {
             // Age proves just the deletion. The local 4:2000 still differs from the row's 3:1000,
             // so the file stays, as it does under a tombstone.
             return PlanInputBuilder()
                 .synced_file(s("keep.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"), 4, 2000)
                 .with(no_tombstones_row_age(301))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-deleted-local-changed"}},
        {"without tombstones and without a window: a row saved this very second is trusted",
         [] {
             // A window of 0 switches the age check off. The strict comparison used at 300 s would
             // fail here, as 0 > 0 is false, and the file would stay forever recent in the second
             // it was saved.
             return PlanInputBuilder()
                 .synced_file(s("keep.txt"))
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"))
                 .with(no_tombstones_row_age(0))
                 .with([](PlanInput &in) { in.recent_update_window_seconds = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile a.txt local=a.txt local_path=@/a.txt trash=@/.vorlenfile-sync/trash/S/a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=NOW}"}},
        {"without tombstones a file gone locally as well is left alone",
         [] { return PlanInputBuilder().synced_file(s("keep.txt")).tracked_file(s("a.txt")).with(no_tombstones_row_age(301)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"vault deletions may not be reconciled: nothing leaves, the unchanged file is reported",
         [] {
             // The tombstone and the unchanged file would normally lead to the trash, so the
             // switch alone stops it. The reason differs from the one for changed files, which
             // lets a reader of the plan tell the two apart.
             return PlanInputBuilder()
                 .tracked_file(s("a.txt"))
                 .local_file(s("a.txt"))
                 .tombstone(s("file"), s("a.txt"))
                 .with([](PlanInput &in) { in.remote_delete_reconcile = false; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a.txt reason=remote-missing-reconcile-disabled"}},
        {"a transfer at the path leaves the file alone",
         [] {
             // The running transfer suppresses the report as well as the trash action, so the plan
             // says nothing about a.txt in this pass.
             return PlanInputBuilder().tracked_file(s("a.txt")).local_file(s("a.txt")).tombstone(s("file"), s("a.txt")).with(active("a.txt")).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_plans(cases);
}

} // namespace vault_sync_planner_downloads_test
} // namespace vorlen::desktop::vault_sync
