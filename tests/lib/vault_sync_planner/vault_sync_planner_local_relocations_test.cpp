/*
 * Checks how a vault sync plan treats tracked entries that are gone from their local path or have
 * changed places there: replayed in the vault as a rename, held back with a Skip, or left to other
 * steps. Small builders set up rows, vault items and local entries, and with() steps alter single
 * fields of that input. A case pairs a lambda that makes a fresh PlanInput with the exact lines
 * expected, the deferred and follow-up counts first. Tables run with Through::LocalRelocations
 * also list matches, rejected ends and claimed paths; those given to expect_plans list the planned
 * actions instead, and some follow one situation through successive passes.
 */
#include "plan_case_table.h"
#include "relocation_test_support.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_local_relocations_test {

using vault_sync_planner_testing::change_stamps;
using vault_sync_planner_testing::expect_relocation_cases;
using vault_sync_planner_testing::kNowMs;
using vault_sync_planner_testing::kNowSeconds;
using vault_sync_planner_testing::expect_plans;
using vault_sync_planner_testing::local_digest;
using vault_sync_planner_testing::PlanCase;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::RelocationCase;
using vault_sync_planner_testing::remote_digest;
using vault_sync_planner_testing::Through;

// Given to both sides, it says that the local file and the vault item hold the same bytes; cases
// that need other content give y.txt "bada55" instead. It is printed in expected lines as
// sha=c0ffee, so a new value here means new text there.
const QString kDigest = QStringLiteral("c0ffee");

// x.txt, tracked with identity "v1:x" and in the vault, gone from its place locally.
PlanInputBuilder missing_file()
{
    PlanInputBuilder builder;
    // The object id is left empty, so the row takes id:x.txt from its path, the id the vault file
    // gets too, and both name one object. Size 3 and time 1000 make the fingerprint fp=3:1000. No
    // local_file is added for x.txt, and that absence is what makes it missing.
    builder.tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
        .remote_file(QStringLiteral("x.txt"));
    // Returned unbuilt and by value, so each case extends its own copy and cannot disturb another
    // case.
    return builder;
}

// The same file found again at y.txt as the same object.
PlanInputBuilder renamed_file()
{
    // No digest is set on either side, so identity "v1:x" is all that joins y.txt to the row.
    // Cases about content add the digests themselves, and cases about a changed birth time rely on
    // their absence.
    return missing_file().local_file(QStringLiteral("y.txt"), 3, 1000, QStringLiteral("v1:x"));
}

// The same bytes at y.txt under a new identity, both digests filled as the pass would.
PlanInputBuilder copied_file()
{
    // Since "v1:new" differs from the row's "v1:x", only equal digests can join the two ends. Both
    // are needed: cases below that blank either one turn this same input into a
    // relocation-hash-unavailable Skip.
    return missing_file()
        .local_file(QStringLiteral("y.txt"), 3, 1000, QStringLiteral("v1:new"))
        .with(remote_digest(QStringLiteral("x.txt"), kDigest))
        .with(local_digest(QStringLiteral("y.txt"), kDigest));
}

// y.txt made at `birth_ms`; x.txt's row saved at `saved_s`, and seen missing at `missing_ms` when
// that is above 0.
std::function<void(PlanInput &)> born(std::int64_t birth_ms, std::int64_t saved_s, std::int64_t missing_ms)
{
    // Captured by value, because the returned function runs after the parameters of born() are
    // gone. It changes what the input already holds, so it adds no entry or row of its own.
    return [=](PlanInput &in) {
        // The birth time belongs to the new entry alone. A value of 0 stands for a file system
        // that reports none, and then the identity is believed as it is.
        for (LocalNode &node : in.local_files) {
            if (node.relative_path() == QLatin1String("y.txt"))
                node.birth_time_ms = birth_ms;
        }
        // Each row gets the same times; in the cases that use this step x.txt's row is the one
        // there is.
        for (VaultSyncTrackedRow &row : in.tracked_items) {
            // This is in whole seconds, while the birth and missing times are in milliseconds. A
            // caller that wants a birth time relative to it must multiply by 1000 first.
            row.updated_at = saved_s;
            // 0 means that no earlier pass found the file missing, which leaves updated_at as the
            // last time the row saw it.
            row.local_missing_since_ms = missing_ms;
        }
    };
}

// The full outcome of a plain rename, shared by cases whose extra circumstances must not alter it.
// The block's row already describes the new place: path and local are y.txt, while the id stays
// id:x.txt because the vault object is moved and not replaced. Its g=2 is one above the generation
// the vault item had, since the rename itself raises it.
const char *const kRenamedLines[] = {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
    "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
    "match x.txt -> y.txt", "relocated x.txt -> y.txt"};

// The file system gives a freed inode number to the next entry it makes: an entry made after the
// row last saw its file cannot be that file, whatever its identity says.
TEST(VaultSyncPlannerLocalRelocations, AnEntryMadeAfterItsRowLastSawTheFileIsNoMoveOfIt)
{
    // Prints as updated=1799999940 in the lines below. Being constexpr, it can be used by the
    // lambdas without a capture.
    constexpr std::int64_t saved = kNowSeconds - 60;
    // The row's time has whole seconds, so an entry made at saved * 1000 + 999 may still be the
    // file it saw; the first birth time that rules it out is (saved + 1) * 1000, here
    // 1799999941000. A missing mark is a closer bound: in the fourth case the entry is made 4
    // seconds before now, earlier than updated_at, yet 1 second after the pass that missed the
    // file, so it is refused as well.
    const RelocationCase cases[] = {
        {"made within the second the row was saved: still the file",
         [] { return renamed_file().with(born(saved * 1000 + 999, saved, 0)).build(); },
         {std::begin(kRenamedLines), std::end(kRenamedLines)}},
        {"no time known: the identity decides",
         [] { return renamed_file().with(born(0, saved, 0)).build(); },
         {std::begin(kRenamedLines), std::end(kRenamedLines)}},
        // Only its bytes could still make it the file: the pass reads both digests first.
        {"made after the second the row was saved: a new file on a freed number",
         [] { return renamed_file().with(born((saved + 1) * 1000, saved, 0)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-unavailable row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799999940}",
          "source x.txt relocation-hash-unavailable", "destination y.txt relocation-hash-unavailable",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"made after the pass that found the row's file missing",
         [] { return renamed_file().with(born(kNowMs - 4000, kNowSeconds, kNowMs - 5000)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-unavailable row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 missing=1799999995000 updated=NOW}",
          "source x.txt relocation-hash-unavailable", "destination y.txt relocation-hash-unavailable",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"made after, with other bytes: left alone, the row's file is missing",
         [] {
             // The late birth rules out the identity and the differing digests rule out the
             // content, so the answer is a certain no. That is why there is no Skip and no claim
             // here, unlike the cases above where the digests are still unknown.
             return renamed_file()
                 .with(born((saved + 1) * 1000, saved, 0))
                 .with(remote_digest(QStringLiteral("x.txt"), kDigest))
                 .with(local_digest(QStringLiteral("y.txt"), QStringLiteral("bada55")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    // Stops at local relocations, so later work leaves no line: in the last case y.txt is an
    // untracked file, yet no upload of it is expected.
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// An identity match needs no digest, while an entry with a new identity needs equal digests on
// both sides. Where the input shows for certain that there is no move to replay, the count line
// stands alone: nothing is skipped, and neither end is claimed.
TEST(VaultSyncPlannerLocalRelocations, SourcesAndDestinationsMatchOneToOneByIdentityOrContent)
{
    // In change_stamps the second argument is the local entry's change time and the third is the
    // row's. With 700 on y.txt and 500 on x.txt's row, ctime=700 in the expected row means the
    // time at the new name was adopted, and ctime=500 means the agreed time was kept.
    const RelocationCase cases[] = {
        {"the same object at a new name",
         [] { return renamed_file().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        // Else the next pass takes the rename for an edit, and a vault revision meanwhile for a
        // conflict.
        {"a rename moves the file's change time: the row takes the one at the new name",
         [] { return renamed_file().with(change_stamps("y.txt", 700, 0)).with(change_stamps("x.txt", 0, 500)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 ctime=700 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        {"read at the new name with the vault's bytes: the rename alone",
         [] {
             // The change time differs from the row's, 700 against 500, but equal digests show
             // that the bytes did not change. The row may therefore take 700, and follow_up stays
             // 0 because nothing is left to send.
             return renamed_file()
                 .with(change_stamps("y.txt", 700, 0)).with(change_stamps("x.txt", 0, 500))
                 .with(remote_digest(QStringLiteral("x.txt"), kDigest))
                 .with(local_digest(QStringLiteral("y.txt"), kDigest))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt sha=c0ffee dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 ctime=700 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        // Renamed and written over with the size and time kept: the move goes up now, and the
        // row keeps the time it agreed on, so the pass that follows sends the new bytes.
        {"read at the new name with other bytes: renamed and rewritten",
         [] {
             // Identity still joins the ends although the digests differ. Size 3 and time 1000
             // both agree with the row, so the change time is the one trace of the edit: the row
             // stores 500 while the disk has 700. Storing 700 would hide the new bytes from the
             // next pass, which follow_up=1 asks for.
             return renamed_file()
                 .with(change_stamps("y.txt", 700, 0)).with(change_stamps("x.txt", 0, 500))
                 .with(remote_digest(QStringLiteral("x.txt"), kDigest))
                 .with(local_digest(QStringLiteral("y.txt"), QStringLiteral("bada55")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt sha=bada55 dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 ctime=500 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        {"the same bytes under a new identity",
         [] { return copied_file().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt sha=c0ffee dest_ident=v1:new reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:new size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        {"the tracked place now holds a new entry: the move carries its identity",
         [] { return renamed_file().local_file(QStringLiteral("x.txt"), 8, 1000, QStringLiteral("v1:new")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x src_ident=v1:new reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        {"a new revision at the tracked path is no change; the row keeps the version held here",
         [] {
             // Only the content version is raised; the metadata generation is untouched, so the
             // object still has the name and place the row knows and the move can be replayed. The
             // remote part shows v=2 while the row shows no version, which keeps the gap that lets
             // a later pass notice the new content.
             return renamed_file()
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("x.txt")].item.edit().object_version = 2; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3 v=2} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> y.txt",
          "relocated x.txt -> y.txt"}},
        {"a folder's identity seen again at a path outside the root is no move",
         [] {
             // The identity "v1:d" does match, but the ".." in the path leads out of the synced
             // root. A match there would rename the vault folder to a path the root does not
             // contain, so the entry is not taken as a destination.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("docs"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("docs"))
                 .local_dir(QStringLiteral("../docs"), QStringLiteral("v1:d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a folder's identity seen again in the control folder is no move",
         [] {
             // The control folder holds the sync's own data, such as the trash that a download
             // below moves the replaced file into. An entry found there is not a new place chosen
             // for the folder, even with a matching identity.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("docs"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("docs"))
                 .local_dir(QStringLiteral(".vorlenfile-sync/docs"), QStringLiteral("v1:d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"another file of the same size and other content is left alone",
         [] {
             // Same size and time as the row, but known and unequal digests. That settles the
             // question, so y.txt is left free for other steps; a digest that is merely absent
             // would block both ends instead.
             return missing_file()
                 .local_file(QStringLiteral("y.txt"), 3, 1000, QStringLiteral("v1:new"))
                 .with(remote_digest(QStringLiteral("x.txt"), kDigest))
                 .with(local_digest(QStringLiteral("y.txt"), QStringLiteral("bada55")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a case-only rename on a case-insensitive root is replayed as a rename",
         [] {
             // On such a root both spellings name one path, yet the vault must still learn the new
             // one. The identity joins x.txt to X.txt, and the row is written anew with the new
             // spelling under the same object id.
             return missing_file()
                 .local_file(QStringLiteral("X.txt"), 3, 1000, QStringLiteral("v1:x"))
                 .with([](PlanInput &in) { in.case_insensitive = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote X.txt local=X.txt src=x.txt src_local=x.txt local_path=@/X.txt name=X.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=X.txt local=X.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> X.txt",
          "relocated x.txt -> X.txt"}},
        {"a read-only root replays nothing",
         [] { return renamed_file().with([](PlanInput &in) { in.read_only = true; }).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"two rows with one object id name no one object to move",
         [] {
             // The second row is given the object id of the first. The identity of y.txt fits
             // x.txt's row, but the vault object to rename is claimed by two rows, so the match is
             // dropped without a Skip or a claim.
             return renamed_file()
                 .tracked_file(QStringLiteral("twin.txt"), 3, 1000, 1, QStringLiteral("id:x.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// Renamed here while another device changed the file: the move is not replayed on the changed
// vault object, and neither end waits for a doubt that never clears. The new name goes up as a
// new file, and the old name takes the vault's version back once the upload is in; a rename by
// letter case alone is replayed on the changed file instead, whose edit comes down after it.
TEST(VaultSyncPlannerLocalRelocations, ARenameOfAFileTheVaultChangedMeanwhileKeepsBothVersions)
{
    // Moves the vault item past the row in content and in metadata at once. It works on x.txt's
    // existing vault node, so the input must come from missing_file() or a builder based on it.
    const auto edited_elsewhere = [](PlanInput &in) {
        RemoteNode &node = in.remote_nodes[QStringLiteral("x.txt")];
        // The version alone would not stop a rename from being replayed: an earlier case raises
        // just this field and still expects the move.
        node.item.edit().object_version = 2;
        // A generation beyond the one the row knows means the object's metadata changed in the
        // vault, and then the move to a different name is not replayed. In the letter-case rename
        // it also sets the row's next value: 2 in the vault gives g=3 in the row.
        node.item.edit().metadata_generation = 2;
        // Different from the local 3 bytes, so the expected lines show by size=5 that a download
        // brings the other device's version and not the one held here.
        node.item.edit().plain_byte_size = 5;
    };
    // Two stories of two passes each: the second and fourth cases describe the state that the
    // actions of the case before them leave behind. In the first story the order protects the
    // local bytes, since x.txt comes back only once y.txt is in the vault; until then it is
    // counted in deferred_downloads=1.
    const vault_sync_planner_testing::PlanCase cases[] = {
        {"the new name is uploaded first, the old name waits behind it",
         [&] { return renamed_file().with(edited_elsewhere).build(); },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Upload y.txt local=y.txt local_path=@/y.txt name=y.txt parent_id=root-folder"}},
        {"then the old name takes the vault's version back",
         [&] {
             // The upload has finished: y.txt has its own object id:y.txt and a row with identity
             // "v1:x". The old row still carries that identity too, but y.txt is now accounted for
             // by its own row and is no destination any more. With nothing on disk at x.txt, the
             // download has no file to put in the trash.
             return renamed_file()
                 .with(edited_elsewhere)
                 .remote_file(QStringLiteral("y.txt"), 3, 1, QStringLiteral("id:y.txt"))
                 .tracked_file(QStringLiteral("y.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download x.txt local=x.txt target=@/x.txt name=x.txt reason=local-deleted-restored remote{id=id:x.txt parent=root-folder kind=file size=5 v=2 g=2}"}},
        // The vault compares names without case: X.txt could not go up beside x.txt, so the
        // rename is replayed on the changed file, and the row keeps version 1.
        {"a rename by letter case alone is replayed on the changed file",
         [&] {
             // The row ends at g=3, one above the vault's changed generation, but keeps its old
             // version while the vault item has v=2. If it took version 2 here, the next pass
             // would believe the 5 new bytes were already on disk and would not fetch them.
             return missing_file()
                 .local_file(QStringLiteral("X.txt"), 3, 1000, QStringLiteral("v1:x"))
                 .with(edited_elsewhere)
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RenameRemote X.txt local=X.txt src=x.txt src_local=x.txt local_path=@/X.txt name=X.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=5 v=2 g=2} row{root=root-1 path=X.txt local=X.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=3 updated=NOW}"}},
        {"then the other device's edit comes down over the unchanged renamed file",
         [] {
             // All three sides now agree on the name X.txt and on object id:x.txt. What still
             // differs is the content: version 1 and size 3 in the row against version 2 and size
             // 5 in the vault. The local file is as the row describes it, so there is no conflict.
             return PlanInputBuilder()
                 .local_file(QStringLiteral("X.txt"), 3, 1000, QStringLiteral("v1:x"))
                 .tracked_file(QStringLiteral("X.txt"), 3, 1000, 1, QStringLiteral("id:x.txt"), QStringLiteral("v1:x"))
                 .remote_file(QStringLiteral("X.txt"), 5, 2, QStringLiteral("id:x.txt"))
                 .with([](PlanInput &in) {
                     in.case_insensitive = false;
                     // The builder was given one row, so index 0 is X.txt's.
                     in.tracked_items[0].metadata_generation = 3;
                     // Equal to the row's 3, as it is once the rename has gone through. With the
                     // generations level, the version is what asks for action, so the plan is a
                     // download and not another rename. The file it replaces goes to the trash
                     // path in the expected line.
                     in.remote_nodes[QStringLiteral("X.txt")].item.edit().metadata_generation = 3;
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download X.txt local=X.txt local_path=@/X.txt target=@/X.txt trash=@/.vorlenfile-sync/trash/S/X.txt name=X.txt dest_ident=v1:x authoritative remote{id=id:x.txt parent=root-folder kind=file size=5 v=2 g=3} row{root=root-1 path=X.txt local=X.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 v=2 g=3 updated=NOW}"}},
    };
    // The table goes through the whole plan, so uploads and downloads appear here that a run
    // stopped at local relocations would not show.
    vault_sync_planner_testing::expect_plans(cases);
}

// A doubt about where a file went must cover both ends. If just the source were held back, the new
// file could be planned on its own and the vault would get a second copy of what may be a plain
// move. So the Skip names the source, and the source, destination and claimed lines carry the same
// doubt to every candidate.
TEST(VaultSyncPlannerLocalRelocations, WhatCannotBeMatchedWithCertaintyIsRejectedOnBothSides)
{
    // The rows in the Skip lines are unchanged, without a missing mark. Their updated=1799996400
    // is the time rows have when no step sets one, an hour before kNowSeconds.
    const RelocationCase cases[] = {
        {"two entries with the source's identity",
         [] {
             // y.txt and z.txt both carry "v1:x", as two hard links to one file would. Either
             // could be the renamed file, and choosing one would leave the other to go up as a
             // stranger, so all three paths are claimed.
             return renamed_file().local_file(QStringLiteral("z.txt"), 3, 1000, QStringLiteral("v1:x")).build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-identity-ambiguous row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-identity-ambiguous",
          "destination y.txt relocation-identity-ambiguous",
          "destination z.txt relocation-identity-ambiguous",
          "claimed remote=x.txt,y.txt,z.txt local=x.txt,y.txt,z.txt"}},
        {"two identical copies of the moved bytes",
         [] {
             // Neither candidate has the row's identity, so content has to decide, and it fits
             // both equally. The reason names the hash and not the identity, which tells this case
             // from the one before.
             return copied_file()
                 .local_file(QStringLiteral("z.txt"), 3, 1000, QStringLiteral("v1:other"))
                 .with(local_digest(QStringLiteral("z.txt"), kDigest))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-ambiguous row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-hash-ambiguous",
          "destination y.txt relocation-hash-ambiguous",
          "destination z.txt relocation-hash-ambiguous",
          "claimed remote=x.txt,y.txt,z.txt local=x.txt,y.txt,z.txt"}},
        {"a same-size file whose digest failed",
         [] { return copied_file().with(local_digest(QStringLiteral("y.txt"), {}, true)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-failed row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-hash-failed",
          "destination y.txt relocation-hash-failed",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"the vault item carries no digest",
         [] { return copied_file().with(remote_digest(QStringLiteral("x.txt"), {})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-unavailable row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-hash-unavailable",
          "destination y.txt relocation-hash-unavailable",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"a same-size file that was never hashed",
         [] { return copied_file().with(local_digest(QStringLiteral("y.txt"), {})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-hash-unavailable row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-hash-unavailable",
          "destination y.txt relocation-hash-unavailable",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"a transfer at a same-size file that could not be compared",
         [] {
             // y.txt has no digest and also has a transfer running. The transfer is the reason
             // reported, in preference to relocation-hash-unavailable, which the same input gives
             // without it: the missing digest may simply be due to the unfinished transfer.
             return copied_file()
                 .with(local_digest(QStringLiteral("y.txt"), {}))
                 .with([](PlanInput &in) { in.active_transfer_paths.insert(QStringLiteral("y.txt")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-transfer-active row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "source x.txt relocation-transfer-active",
          "destination y.txt relocation-transfer-active",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"the vault object changed: its metadata generation moved on",
         [] {
             // The identity match itself holds, so a match line is printed, but generation 5 is
             // not what the row knows and the move cannot be placed. There is no Skip and no
             // claimed line, so both paths stay open to later steps; that is how the new name can
             // go up and the old one come back when another device changed the file.
             return renamed_file()
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("x.txt")].item.edit().metadata_generation = 5; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "match x.txt -> y.txt",
          "source x.txt relocation-remote-changed",
          "destination y.txt relocation-remote-changed",
          "unplaced x.txt"}},
        {"a row saved in the control folder names nothing the user moved",
         [] {
             // Everything else about this row invites a match: its identity is that of y.txt and
             // its object exists in the vault. Generation 5 would even give
             // relocation-remote-changed if the row counted as a source. The lone count line shows
             // that its control folder path removes it before any of that.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral(".vorlenfile-sync/x.txt"), 3, 1000, 1, QStringLiteral("id:x.txt"),
                               QStringLiteral("v1:x"))
                 .remote_file(QStringLiteral("x.txt"))
                 .local_file(QStringLiteral("y.txt"), 3, 1000, QStringLiteral("v1:x"))
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("x.txt")].item.edit().metadata_generation = 5; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"two files that exchanged their names",
         [] {
             // Neither path is empty: x.txt holds "v1:y" and y.txt holds "v1:x". Replaying one
             // rename would need a vault name that the other item still occupies. Each row
             // therefore gets a Skip, and a SaveTracking that sets the missing mark to now but
             // leaves updated alone; the next pass, asked for by follow_up=1, uses that mark to
             // know it has waited once.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
                 .tracked_file(QStringLiteral("y.txt"), 3, 1000, 1, {}, QStringLiteral("v1:y"))
                 .remote_file(QStringLiteral("x.txt"))
                 .remote_file(QStringLiteral("y.txt"))
                 .local_file(QStringLiteral("x.txt"), 3, 1000, QStringLiteral("v1:y"))
                 .local_file(QStringLiteral("y.txt"), 3, 1000, QStringLiteral("v1:x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-cycle-unsupported row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "SaveTracking x.txt local=x.txt row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 missing=NOWMS updated=1799996400}",
          "Skip y.txt local=y.txt local_path=@/y.txt name=y.txt reason=relocation-cycle-unsupported row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 updated=1799996400}",
          "SaveTracking y.txt local=y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 missing=NOWMS updated=1799996400}",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"a damaged row outside the root whose identity now stands at a tracked path is no swap",
         [] {
             // x.txt now holds the identity of the row at "../y.txt", which looks like one half of
             // an exchange. A row outside the root cannot take part in one, so there is no cycle,
             // no missing mark and no extra pass. The new size 8 and time 2000 leave x.txt an
             // ordinary changed file.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
                 .tracked_file(QStringLiteral("../y.txt"), 3, 1000, 1, {}, QStringLiteral("v1:y"))
                 .remote_file(QStringLiteral("x.txt"))
                 .local_file(QStringLiteral("x.txt"), 8, 2000, QStringLiteral("v1:y"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"three files rotated",
         [] {
             // The file of a.txt is now at b.txt, that of b.txt at c.txt, and that of c.txt at
             // a.txt. No two files exchanged names, so a search for pairs would miss it; the chain
             // has to be followed until it returns to its start, and all three rows are then held
             // back and marked.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("a.txt"), 3, 1000, 1, {}, QStringLiteral("v1:a"))
                 .tracked_file(QStringLiteral("b.txt"), 3, 1000, 1, {}, QStringLiteral("v1:b"))
                 .tracked_file(QStringLiteral("c.txt"), 3, 1000, 1, {}, QStringLiteral("v1:c"))
                 .remote_file(QStringLiteral("a.txt"))
                 .remote_file(QStringLiteral("b.txt"))
                 .remote_file(QStringLiteral("c.txt"))
                 .local_file(QStringLiteral("a.txt"), 3, 1000, QStringLiteral("v1:c"))
                 .local_file(QStringLiteral("b.txt"), 3, 1000, QStringLiteral("v1:a"))
                 .local_file(QStringLiteral("c.txt"), 3, 1000, QStringLiteral("v1:b"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a.txt local=a.txt local_path=@/a.txt name=a.txt reason=relocation-cycle-unsupported row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:a size=3 mtime=1000 updated=1799996400}",
          "SaveTracking a.txt local=a.txt row{root=root-1 path=a.txt local=a.txt id=id:a.txt parent=root-folder kind=file fp=3:1000 ident=v1:a size=3 mtime=1000 missing=NOWMS updated=1799996400}",
          "Skip b.txt local=b.txt local_path=@/b.txt name=b.txt reason=relocation-cycle-unsupported row{root=root-1 path=b.txt local=b.txt id=id:b.txt parent=root-folder kind=file fp=3:1000 ident=v1:b size=3 mtime=1000 updated=1799996400}",
          "SaveTracking b.txt local=b.txt row{root=root-1 path=b.txt local=b.txt id=id:b.txt parent=root-folder kind=file fp=3:1000 ident=v1:b size=3 mtime=1000 missing=NOWMS updated=1799996400}",
          "Skip c.txt local=c.txt local_path=@/c.txt name=c.txt reason=relocation-cycle-unsupported row{root=root-1 path=c.txt local=c.txt id=id:c.txt parent=root-folder kind=file fp=3:1000 ident=v1:c size=3 mtime=1000 updated=1799996400}",
          "SaveTracking c.txt local=c.txt row{root=root-1 path=c.txt local=c.txt id=id:c.txt parent=root-folder kind=file fp=3:1000 ident=v1:c size=3 mtime=1000 missing=NOWMS updated=1799996400}",
          "claimed remote=a.txt,b.txt,c.txt local=a.txt,b.txt,c.txt"}},
        {"a moved folder without a recorded identity: every new folder inherits the doubt",
         [] {
             // A folder has no digest to fall back on, so without a recorded identity nothing can
             // tell b from c as the new place of a. One unidentified source therefore claims both
             // new folders, even though at most one of them can be it.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .remote_folder(QStringLiteral("a"))
                 .local_dir(QStringLiteral("b"), QStringLiteral("v1:d"))
                 .local_dir(QStringLiteral("c"), QStringLiteral("v1:e"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a local_path=@/a name=a reason=relocation-folder-identity-unavailable row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir updated=1799996400}",
          "source a relocation-folder-identity-unavailable",
          "destination b relocation-folder-identity-unavailable",
          "destination c relocation-folder-identity-unavailable",
          "claimed remote=a,b,c local=a,b,c"}},
        {"a row inside a vault-side move is left to that move",
         [] {
             // In the vault, folder id:a became b, so the file tracked as a/c.txt is now at
             // b/c.txt. Locally the same file became a/d.txt, which by "v1:c" would be a match.
             // The running transfer at b/c.txt postpones the folder's move, and the file's row
             // waits with it: replaying the local rename now would act on paths that are about to
             // change. follow_up=1 brings the next attempt.
             return PlanInputBuilder()
                 .local_dir(QStringLiteral("a"), QStringLiteral("v1:d"))
                 .tracked_folder(QStringLiteral("a"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("b"), QStringLiteral("id:a"))
                 .tracked_file(QStringLiteral("a/c.txt"), 3, 1000, 1, {}, QStringLiteral("v1:c"))
                 .remote_file(QStringLiteral("b/c.txt"), 3, 1, QStringLiteral("id:a/c.txt"))
                 .local_file(QStringLiteral("a/d.txt"), 3, 1000, QStringLiteral("v1:c"))
                 .with([](PlanInput &in) { in.active_transfer_paths.insert(QStringLiteral("b/c.txt")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a local=a local_path=@/a target=@/b name=b reason=remote-relocation-transfer-active remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder skipped"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// A first sync's pass holds thousands of untracked entries: only those of a kind that is missing
// are looked at as where it went, and a missing entry of one kind still finds its new place
// among untracked entries of both kinds.
TEST(VaultSyncPlannerLocalRelocations, AMissingEntryIsFoundAmongUntrackedEntriesOfBothKinds)
{
    // The expected lines check both directions: an entry of the missing kind must be found, and an
    // untracked entry of the other kind must be neither matched nor claimed.
    const RelocationCase cases[] = {
        {"a renamed folder beside new files, no file missing",
         [] {
             // Folders are joined by identity alone, here "v1:d". The file new.txt gets no line at
             // all, because there is no missing file it could be.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("docs"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("docs"))
                 .local_dir(QStringLiteral("papers"), QStringLiteral("v1:d"))
                 .local_file(QStringLiteral("new.txt"), 3, 1000, QStringLiteral("v1:n"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote papers local=papers src=docs src_local=docs local_path=@/papers name=papers parent_id=root-folder object=id:docs dest_ident=v1:d folder reason=local-renamed remote{id=id:docs parent=root-folder kind=folder} row{root=root-1 path=papers local=papers id=id:docs parent=root-folder kind=folder fp=dir ident=v1:d g=2 updated=NOW}",
          "match docs -> papers", "relocated docs -> papers"}},
        {"a renamed file beside new folders, no folder missing",
         [] { return renamed_file().local_dir(QStringLiteral("new"), QStringLiteral("v1:n")).build(); },
         {std::begin(kRenamedLines), std::end(kRenamedLines)}},
        {"a renamed folder and a renamed file at once",
         [] {
             // The two kinds are matched separately, files before folders, as the order of the
             // match lines shows. The blocks and the relocated line put docs first instead. In the
             // relocated line sources and destinations pair by position: docs with papers, x.txt
             // with y.txt.
             return renamed_file()
                 .tracked_folder(QStringLiteral("docs"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("docs"))
                 .local_dir(QStringLiteral("papers"), QStringLiteral("v1:d"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote papers local=papers src=docs src_local=docs local_path=@/papers name=papers parent_id=root-folder object=id:docs dest_ident=v1:d folder reason=local-renamed remote{id=id:docs parent=root-folder kind=folder} row{root=root-1 path=papers local=papers id=id:docs parent=root-folder kind=folder fp=dir ident=v1:d g=2 updated=NOW}",
          "block RenameRemote y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:x.txt dest_ident=v1:x reason=local-renamed remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> y.txt", "match docs -> papers", "relocated docs,x.txt -> papers,y.txt"}},
        {"a folder's doubt reaches the new folders, not the new files",
         [] {
             // The doubt about a claims b, since both are folders. new.txt is absent from the
             // claimed line, so an unidentified folder does not keep new files from going up.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"))
                 .remote_folder(QStringLiteral("a"))
                 .local_dir(QStringLiteral("b"), QStringLiteral("v1:d"))
                 .local_file(QStringLiteral("new.txt"), 3, 1000, QStringLiteral("v1:n"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a local_path=@/a name=a reason=relocation-folder-identity-unavailable row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir updated=1799996400}",
          "source a relocation-folder-identity-unavailable", "destination b relocation-folder-identity-unavailable",
          "claimed remote=a,b local=a,b"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// x.txt and y.txt, tracked as "v1:x" and "v1:y" and saved at `saved_s`; x.txt's path now holds
// an entry with y.txt's inode number made at `birth_ms`, and y.txt's one with a new number;
// both rows seen out of place at `seen_ms` when that is above 0; x.txt modified at
// `x_modified_ms`.
PlanInput swapped(std::int64_t birth_ms, std::int64_t saved_s, std::int64_t seen_ms, const char *y_identity,
    std::int64_t x_modified_ms = 1000)
{
    // x.txt's path always receives y.txt's identity; y_identity decides what kind of change that
    // is. With "v1:x" the two files really exchanged places, while with "v1:new" just one number
    // was reused. A modified time other than 1000 makes x.txt differ from its row, so it reads as
    // an edit.
    return PlanInputBuilder()
        .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
        .tracked_file(QStringLiteral("y.txt"), 3, 1000, 1, {}, QStringLiteral("v1:y"))
        .remote_file(QStringLiteral("x.txt"))
        .remote_file(QStringLiteral("y.txt"))
        .local_file(QStringLiteral("x.txt"), 3, x_modified_ms, QStringLiteral("v1:y"))
        .local_file(QStringLiteral("y.txt"), 3, 1000, QString::fromLatin1(y_identity))
        .with([=](PlanInput &in) {
            // Both entries get the birth time, so one value decides for each of them whether it
            // could be the file that the other row last saw.
            for (LocalNode &node : in.local_files)
                node.birth_time_ms = birth_ms;
            // Both rows carry the same times, so neither half of the exchange is older news than
            // the other.
            for (VaultSyncTrackedRow &row : in.tracked_items) {
                row.updated_at = saved_s;
                // Above 0 it says that an earlier pass already held these rows back. This one
                // value separates the first sight of a swap from the second in the cases below.
                row.local_missing_since_ms = seen_ms;
            }
        })
        .build();
}

// A save by rename (git's HEAD and index, rsync's temporary files) makes a new file that gets a
// number another tracked file just freed: no swap, and no skip stays. A true swap is held back
// by one pass only; seen again, content wins over identity and each file goes up in place, even
// with the size and time its row had.
TEST(VaultSyncPlannerLocalRelocations, NoSwapIsSkippedForGoodAndANewFileOnAFreedNumberIsNoSwap)
{
    // An entry made at saved * 1000 + 999 falls in the row's own second and can still be its file,
    // so it keeps a swap believable; one made at (saved + 1) * 1000 ends that.
    constexpr std::int64_t saved = kNowSeconds - 60;
    // Both files go up although size 3 and time 1000 agree with their rows. After an exchange
    // those values prove nothing about the content, and trusting them would leave each vault item
    // with the other file's bytes unnoticed.
    const char *const uploaded[] = {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
        "Upload x.txt local=x.txt local_path=@/x.txt name=x.txt parent_id=root-folder",
        "Upload y.txt local=y.txt local_path=@/y.txt name=y.txt parent_id=root-folder"};
    // x.txt's new file goes up; y.txt's, of the size and time its row had, only updates its row.
    const char *const edited[] = {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
        "Upload x.txt local=x.txt local_path=@/x.txt name=x.txt parent_id=root-folder",
        "SaveTracking y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:new size=3 mtime=1000 updated=NOW}"};
    // The third and fourth cases differ in seen_ms alone: 0 gives the Skip and the mark, 2 seconds
    // before now gives the uploads. In the second case the entries are older than updated_at but 1
    // second younger than the missing mark, so the mark is what shows the number was reused.
    const PlanCase cases[] = {
        {"made after the row whose number it took last saw its file: an edit of x.txt",
         [] { return swapped((saved + 1) * 1000, saved, 0, "v1:new", 2000); },
         {std::begin(edited), std::end(edited)}},
        {"made after the pass that found that row out of place: an edit of x.txt",
         [] { return swapped(kNowMs - 1000, kNowSeconds, kNowMs - 2000, "v1:new", 2000); },
         {std::begin(edited), std::end(edited)}},
        {"a true swap seen for the first time: held back, marked, a pass soon after",
         [] { return swapped(saved * 1000 + 999, saved, 0, "v1:x"); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-cycle-unsupported row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799999940}",
          "SaveTracking x.txt local=x.txt row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 missing=NOWMS updated=1799999940}",
          "Skip y.txt local=y.txt local_path=@/y.txt name=y.txt reason=relocation-cycle-unsupported row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 updated=1799999940}",
          "SaveTracking y.txt local=y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:y size=3 mtime=1000 missing=NOWMS updated=1799999940}"}},
        {"the same swap seen again: each file goes up at its own path",
         [] { return swapped(saved * 1000 + 999, saved, kNowMs - 2000, "v1:x"); },
         {std::begin(uploaded), std::end(uploaded)}},
        {"seen again, one file proven equal to its vault copy: only the other goes up",
         [] {
             PlanInput in = swapped(saved * 1000 + 999, saved, kNowMs - 2000, "v1:x");
             // Proof that y.txt's bytes equal its vault copy, which happens when the exchanged
             // files were identical or the content was put back. Its row then just learns the new
             // identity "v1:x". x.txt has no such proof and still goes up.
             in.content_matches.insert(QStringLiteral("y.txt"));
             return in;
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload x.txt local=x.txt local_path=@/x.txt name=x.txt parent_id=root-folder",
          "SaveTracking y.txt row{root=root-1 path=y.txt local=y.txt id=id:y.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=NOW}"}},
    };
    expect_plans(cases);
}

// d, a folder of two files, and f.txt swapped names through a third: each tracked path holds
// the other row's entry, of the other kind.
PlanInput folder_swapped_with_file(std::int64_t seen_ms, bool in_vault_trash = false)
{
    // Rows and local entries are the same in each state; the flag decides whether the vault side
    // is still there.
    PlanInputBuilder builder;
    // Once both items are in the Vault Trash they no longer hold their names, so the input has no
    // vault nodes at all while the rows remain.
    if (!in_vault_trash) {
        // The three files have sizes 3, 4 and 5, matched by their rows and local entries, so none
        // can be taken for another by size.
        builder.remote_folder(QStringLiteral("d"))
            .remote_file(QStringLiteral("d/one.txt"), 3)
            .remote_file(QStringLiteral("d/two.txt"), 4)
            .remote_file(QStringLiteral("f.txt"), 5);
    }
    // The path named f.txt is now a folder with d's identity and d's two files below it, and the
    // path d is a file with the identity of f.txt. The names say nothing about the kind here; each
    // row and entry has to be read by how it was added.
    return builder
        .tracked_folder(QStringLiteral("d"), QStringLiteral("v1:d"))
        .tracked_file(QStringLiteral("d/one.txt"), 3, 1000, 1, {}, QStringLiteral("v1:1"))
        .tracked_file(QStringLiteral("d/two.txt"), 4, 1000, 1, {}, QStringLiteral("v1:2"))
        .tracked_file(QStringLiteral("f.txt"), 5, 1000, 1, {}, QStringLiteral("v1:f"))
        .local_file(QStringLiteral("d"), 5, 1000, QStringLiteral("v1:f"))
        .local_dir(QStringLiteral("f.txt"), QStringLiteral("v1:d"))
        .local_file(QStringLiteral("f.txt/one.txt"), 3, 1000, QStringLiteral("v1:1"))
        .local_file(QStringLiteral("f.txt/two.txt"), 4, 1000, QStringLiteral("v1:2"))
        .with([=](PlanInput &in) {
            // All four rows are marked, not just the two that were exchanged: the files under d
            // lost their old paths with their folder.
            for (VaultSyncTrackedRow &row : in.tracked_items)
                row.local_missing_since_ms = seen_ms;
            // Names the two top items alone, since d's files went into the trash as part of their
            // folder.
            if (in_vault_trash)
                in.pending_delete_root_ids = {QStringLiteral("id:d"), QStringLiteral("id:f.txt")};
        })
        .build();
}

// Swap detection looked only under each row's own kind: the folder's files were planned as moves
// into a vault folder that the file's name still held, skipped, and both items then went to
// Vault Trash with nothing of the new entries ever uploaded. Now the swap is held back one pass,
// with nothing at or below its paths planned; seen again, the vault items leave the names they
// block (into Vault Trash, whole), and each entry goes up at its own path as a new item.
TEST(VaultSyncPlannerLocalRelocations, AFolderSwappedWithAFileIsHeldBackOnceThenEachEntryGoesUpAtItsOwnPath)
{
    // Three successive passes. The first plans no rename of d/one.txt to f.txt/one.txt, although
    // "v1:1" matches, and merely marks the files as missing. The second removes the two vault
    // items and uploads nothing, because both names are still occupied. The third creates folder
    // f.txt before its files, whose uploads name it by parent_path because it has no object id
    // yet.
    const PlanCase cases[] = {
        {"seen for the first time", [] { return folder_swapped_with_file(0); }, {
          "deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip d local=d local_path=@/d name=d reason=relocation-cycle-unsupported row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "SaveTracking d local=d row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d missing=NOWMS updated=1799996400}",
          "Skip f.txt local=f.txt local_path=@/f.txt name=f.txt reason=relocation-cycle-unsupported row{root=root-1 path=f.txt local=f.txt id=id:f.txt parent=root-folder kind=file fp=5:1000 ident=v1:f size=5 mtime=1000 updated=1799996400}",
          "SaveTracking f.txt local=f.txt row{root=root-1 path=f.txt local=f.txt id=id:f.txt parent=root-folder kind=file fp=5:1000 ident=v1:f size=5 mtime=1000 missing=NOWMS updated=1799996400}",
          "SaveTracking d/one.txt local=d/one.txt row{root=root-1 path=d/one.txt local=d/one.txt id=id:d/one.txt parent=id:d kind=file fp=3:1000 ident=v1:1 size=3 mtime=1000 missing=NOWMS updated=NOW}",
          "SaveTracking d/two.txt local=d/two.txt row{root=root-1 path=d/two.txt local=d/two.txt id=id:d/two.txt parent=id:d kind=file fp=4:1000 ident=v1:2 size=4 mtime=1000 missing=NOWMS updated=NOW}"}},
        {"seen again", [] { return folder_swapped_with_file(kNowMs - 2000); }, {
          "deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "DeleteRemote d local=d src=d src_local=d local_path=@/d name=d object=id:d delete_local=d reason=local-deleted-vault-trash remote{id=id:d parent=root-folder kind=folder} row{root=root-1 path=d local=d id=id:d parent=root-folder kind=folder fp=dir ident=v1:d missing=1799999998000 updated=1799996400}",
          "DeleteRemote f.txt local=f.txt src=f.txt src_local=f.txt local_path=@/f.txt name=f.txt object=id:f.txt delete_local=f.txt reason=local-deleted-vault-trash remote{id=id:f.txt parent=root-folder kind=file size=5} row{root=root-1 path=f.txt local=f.txt id=id:f.txt parent=root-folder kind=file fp=5:1000 ident=v1:f size=5 mtime=1000 missing=1799999998000 updated=1799996400}"}},
        {"both in the Vault Trash", [] { return folder_swapped_with_file(kNowMs - 4000, true); }, {
          "deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder f.txt local=f.txt name=f.txt parent_id=root-folder",
          "Upload d local=d local_path=@/d name=d parent_id=root-folder",
          "Upload f.txt/one.txt local=f.txt/one.txt local_path=@/f.txt/one.txt name=one.txt parent_path=f.txt",
          "Upload f.txt/two.txt local=f.txt/two.txt local_path=@/f.txt/two.txt name=two.txt parent_path=f.txt"}},
    };
    expect_plans(cases);
}

} // namespace vault_sync_planner_local_relocations_test
} // namespace vorlen::desktop::vault_sync
