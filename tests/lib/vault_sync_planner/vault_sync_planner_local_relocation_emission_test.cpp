/*
 * Checks how the sync planner turns files and folders that moved locally into vault renames and
 * moves, and when it holds them back instead. The two table tests build a PlanInput per case, run
 * the planner through LocalRelocations and compare a text form of the result, which lists matches,
 * rejected ends, claimed paths and relocated paths beside the actions. A third test runs plan_sync
 * as a whole to show that a claim still holds there, and the last one queries the planner state
 * directly. Two helpers supply the common inputs, and cases adjust these through with() before
 * build().
 */
#include "relocation_test_support.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_local_relocation_emission_test {

using vault_sync_planner_testing::expect_relocation_cases;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::RelocationCase;
using vault_sync_planner_testing::Through;

// Folder a with a/c.txt, tracked and in the vault; locally renamed to b with its contents.
PlanInputBuilder renamed_folder()
{
    // The shared identities, v1:a for the folder and v1:c for the file, tie the old places to the
    // new ones. Size 3 and time 1000 also agree on both sides (fp=3:1000 in the expected rows), so
    // the file counts as moved but not edited. Nothing local is added at a or a/c.txt, since the
    // old places must be empty for this to be a rename.
    PlanInputBuilder builder;
    builder.tracked_folder(QStringLiteral("a"), QStringLiteral("v1:a"))
        .remote_folder(QStringLiteral("a"))
        .tracked_file(QStringLiteral("a/c.txt"), 3, 1000, 1, {}, QStringLiteral("v1:c"))
        .remote_file(QStringLiteral("a/c.txt"))
        .local_dir(QStringLiteral("b"), QStringLiteral("v1:a"))
        .local_file(QStringLiteral("b/c.txt"), 3, 1000, QStringLiteral("v1:c"));
    // Returned by value, so a case can chain with() on the result and change its own copy without
    // touching the input of another case.
    return builder;
}

// A tracked file at `from`, found locally at `to` as the same object.
PlanInputBuilder &moved_file(PlanInputBuilder &builder, const QString &from, const QString &to,
                             const QString &identity)
{
    // Changes and returns the caller's builder, so the reference lives as long as that builder;
    // cases therefore declare a named builder and call build() before leaving its scope. No local
    // file is added at `from`, which is what makes the pair a move. Parent folders are not added
    // either: a case with a folder in one of the paths has to add it itself.
    return builder.tracked_file(from, 3, 1000, 1, {}, identity).remote_file(from).local_file(to, 3, 1000, identity);
}

// The parent decides the kind of operation. If it stays the same, as with a to b, the result is
// RenameRemote with local-renamed; if it changes, as with x.txt to b/x.txt, it is MoveRemote with
// local-moved, even though the name is unchanged. Both act on the existing object id, so content
// is not uploaded again. A file that merely travels with its folder has a match and a relocated
// entry but no action of its own.
TEST(VaultSyncPlannerLocalRelocationEmission, AcceptedMovesBecomeOneVaultRenameOrMoveEach)
{
    // In a block line, remote{} still describes the old place while row{} is the record after the
    // operation: new path and parent, same id and identity, updated=NOW. For x.txt moved into b,
    // remote has parent=root-folder and row has parent=id:a.
    const RelocationCase cases[] = {
        {"a folder renamed with its contents: one rename; its file travels with it",
         [] { return renamed_folder().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote b local=b src=a src_local=a local_path=@/b name=b parent_id=root-folder object=id:a dest_ident=v1:a folder reason=local-renamed remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=b local=b id=id:a parent=root-folder kind=folder fp=dir ident=v1:a g=2 updated=NOW}",
          "match a -> b",
          "match a/c.txt -> b/c.txt",
          "relocated a,a/c.txt -> b,b/c.txt"}},
        {"a folder moved and one of its files renamed inside it: the file waits",
         [] {
             // Renaming a to b in the vault brings the file to b/c.txt, but locally it is b/d.txt,
             // so one folder rename cannot cover both changes. The folder goes ahead and the file
             // gets a Skip whose row still says a/c.txt. Both of its paths are claimed, which
             // keeps d.txt from being taken for a new file.
             return renamed_folder()
                 .with([](PlanInput &in) {
                     // Path, folder and name describe the same place and have to change together.
                     // Index 0 is the one local file that renamed_folder() adds.
                     in.local_files[0].set_relative_path(QStringLiteral("b/d.txt"));
                     in.local_files[0].set_folder_path(QStringLiteral("/sync/root/b"));
                     in.local_files[0].set_name(QStringLiteral("d.txt"));
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a/c.txt local=a/c.txt local_path=@/a/c.txt name=c.txt reason=relocation-descendant-changed row{root=root-1 path=a/c.txt local=a/c.txt id=id:a/c.txt parent=id:a kind=file fp=3:1000 ident=v1:c size=3 mtime=1000 updated=1799996400}",
          "block RenameRemote b local=b src=a src_local=a local_path=@/b name=b parent_id=root-folder object=id:a dest_ident=v1:a folder reason=local-renamed remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=b local=b id=id:a parent=root-folder kind=folder fp=dir ident=v1:a g=2 updated=NOW}",
          "match a -> b",
          "match a/c.txt -> b/d.txt",
          "source a/c.txt relocation-descendant-changed",
          "destination b/d.txt relocation-descendant-changed",
          "claimed remote=a/c.txt,b/d.txt local=a/c.txt,b/d.txt",
          "relocated a,a/c.txt -> b,b/d.txt"}},
        {"a file moved into a folder moved in the same pass: after it, under its object id",
         [] {
             PlanInputBuilder builder;
             builder.tracked_folder(QStringLiteral("a"), QStringLiteral("v1:a"))
                 .remote_folder(QStringLiteral("a"))
                 .local_dir(QStringLiteral("b"), QStringLiteral("v1:a"));
             // The destination parent is given as parent_path=b but parent_id=id:a, because the
             // renamed folder keeps its object id. The folder rename has to come first: until then
             // the vault has no path b.
             return moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("b/x.txt"), QStringLiteral("v1:x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote b local=b src=a src_local=a local_path=@/b name=b parent_id=root-folder object=id:a dest_ident=v1:a folder reason=local-renamed remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=b local=b id=id:a parent=root-folder kind=folder fp=dir ident=v1:a g=2 updated=NOW}",
          "block MoveRemote b/x.txt local=b/x.txt src=x.txt src_local=x.txt local_path=@/b/x.txt name=x.txt parent_path=b parent_id=id:a object=id:x.txt dest_ident=v1:x reason=local-moved remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=b/x.txt local=b/x.txt id=id:x.txt parent=id:a kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match a -> b",
          "match x.txt -> b/x.txt",
          "relocated a,x.txt -> b,b/x.txt"}},
        {"a file moved to the top of the folder",
         [] {
             PlanInputBuilder builder;
             // Folder a stays where it is, so the expected text has no line for it; it merely
             // provides the old parent id:a that the file leaves for root-folder.
             builder.synced_folder(QStringLiteral("a"), QStringLiteral("v1:a"));
             return moved_file(builder, QStringLiteral("a/x.txt"), QStringLiteral("x.txt"), QStringLiteral("v1:x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block MoveRemote x.txt local=x.txt src=a/x.txt src_local=a/x.txt local_path=@/x.txt name=x.txt parent_id=root-folder object=id:a/x.txt dest_ident=v1:x reason=local-moved remote{id=id:a/x.txt parent=id:a kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:a/x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match a/x.txt -> x.txt",
          "relocated a/x.txt -> x.txt"}},
        {"a file moved into a new local folder the vault does not have yet",
         [] {
             PlanInputBuilder builder;
             // Folder n is added on the local side alone, so it has no object id yet. The expected
             // move therefore names its target through parent_path=n and has neither a parent_id
             // nor a parent in the row, unlike the move into b above.
             builder.local_dir(QStringLiteral("n"), QStringLiteral("v1:n"));
             return moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("n/x.txt"), QStringLiteral("v1:x"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block MoveRemote n/x.txt local=n/x.txt src=x.txt src_local=x.txt local_path=@/n/x.txt name=x.txt parent_path=n object=id:x.txt dest_ident=v1:x reason=local-moved remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=n/x.txt local=n/x.txt id=id:x.txt kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 g=2 updated=NOW}",
          "match x.txt -> n/x.txt",
          "relocated x.txt -> n/x.txt"}},
        {"an enclosing folder goes first even where the path order says otherwise",
         [] {
             // Going by source path, a would precede b, but c/a can only be filled once b has
             // become c. So the rename to c comes first and the move of a follows with
             // parent_id=id:b. The relocated line holds two separately sorted lists, not pairs: in
             // "a,b -> c,c/a" it is b that became c and a that became c/a.
             return PlanInputBuilder()
                 .tracked_folder(QStringLiteral("a"), QStringLiteral("v1:a"))
                 .remote_folder(QStringLiteral("a"))
                 .tracked_folder(QStringLiteral("b"), QStringLiteral("v1:b"))
                 .remote_folder(QStringLiteral("b"))
                 .local_dir(QStringLiteral("c"), QStringLiteral("v1:b"))
                 .local_dir(QStringLiteral("c/a"), QStringLiteral("v1:a"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote c local=c src=b src_local=b local_path=@/c name=c parent_id=root-folder object=id:b dest_ident=v1:b folder reason=local-renamed remote{id=id:b parent=root-folder kind=folder} row{root=root-1 path=c local=c id=id:b parent=root-folder kind=folder fp=dir ident=v1:b g=2 updated=NOW}",
          "block MoveRemote c/a local=c/a src=a src_local=a local_path=@/c/a name=a parent_path=c parent_id=id:b object=id:a dest_ident=v1:a folder reason=local-moved remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=c/a local=c/a id=id:a parent=id:b kind=folder fp=dir ident=v1:a g=2 updated=NOW}",
          "match a -> c/a",
          "match b -> c",
          "relocated a,b -> c,c/a"}},
        {"emission order: folders first, shallower first, then by path",
         [] {
             // The moves are added as p, m, z.txt, c.txt, and the match lines keep that order. The
             // actions are sorted by destination instead, folders ahead of files: n, q, then
             // d.txt, y.txt. Sorting by path alone would put d.txt before n.
             PlanInputBuilder builder;
             builder.tracked_folder(QStringLiteral("p"), QStringLiteral("v1:p"))
                 .remote_folder(QStringLiteral("p"))
                 .local_dir(QStringLiteral("q"), QStringLiteral("v1:p"))
                 .tracked_folder(QStringLiteral("m"), QStringLiteral("v1:m"))
                 .remote_folder(QStringLiteral("m"))
                 .local_dir(QStringLiteral("n"), QStringLiteral("v1:m"));
             // The returned reference can be dropped here because the builder itself has been
             // changed.
             moved_file(builder, QStringLiteral("z.txt"), QStringLiteral("y.txt"), QStringLiteral("v1:z"));
             return moved_file(builder, QStringLiteral("c.txt"), QStringLiteral("d.txt"), QStringLiteral("v1:c"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "block RenameRemote n local=n src=m src_local=m local_path=@/n name=n parent_id=root-folder object=id:m dest_ident=v1:m folder reason=local-renamed remote{id=id:m parent=root-folder kind=folder} row{root=root-1 path=n local=n id=id:m parent=root-folder kind=folder fp=dir ident=v1:m g=2 updated=NOW}",
          "block RenameRemote q local=q src=p src_local=p local_path=@/q name=q parent_id=root-folder object=id:p dest_ident=v1:p folder reason=local-renamed remote{id=id:p parent=root-folder kind=folder} row{root=root-1 path=q local=q id=id:p parent=root-folder kind=folder fp=dir ident=v1:p g=2 updated=NOW}",
          "block RenameRemote d.txt local=d.txt src=c.txt src_local=c.txt local_path=@/d.txt name=d.txt parent_id=root-folder object=id:c.txt dest_ident=v1:c reason=local-renamed remote{id=id:c.txt parent=root-folder kind=file size=3} row{root=root-1 path=d.txt local=d.txt id=id:c.txt parent=root-folder kind=file fp=3:1000 ident=v1:c size=3 mtime=1000 g=2 updated=NOW}",
          "block RenameRemote y.txt local=y.txt src=z.txt src_local=z.txt local_path=@/y.txt name=y.txt parent_id=root-folder object=id:z.txt dest_ident=v1:z reason=local-renamed remote{id=id:z.txt parent=root-folder kind=file size=3} row{root=root-1 path=y.txt local=y.txt id=id:z.txt parent=root-folder kind=file fp=3:1000 ident=v1:z size=3 mtime=1000 g=2 updated=NOW}",
          "match p -> q",
          "match m -> n",
          "match z.txt -> y.txt",
          "match c.txt -> d.txt",
          "relocated c.txt,m,p,z.txt -> d.txt,n,q,y.txt"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// A held move takes one of two forms. A source that was fine until the hold gets a Skip with its
// old row, and its old and new paths are claimed on both the remote and the local side. A source
// already rejected for a reason of its own gets neither Skip nor claim and is listed as unplaced.
// In both forms there is no relocated line, so the folder or file is not treated as moved.
TEST(VaultSyncPlannerLocalRelocationEmission, MovesThatCannotBeReplayedNowAreSkippedAndClaimed)
{
    const RelocationCase cases[] = {
        {"a vault without mutation support",
         [] {
             PlanInputBuilder builder;
             return moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("y.txt"), QStringLiteral("v1:x"))
                 .with([](PlanInput &in) { in.mutation_protocol_version = 0; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-server-unsupported row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "match x.txt -> y.txt",
          "source x.txt relocation-server-unsupported",
          "destination y.txt relocation-server-unsupported",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"without mutation support a source keeps the reason it already had",
         [] {
             PlanInputBuilder builder;
             return moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("y.txt"), QStringLiteral("v1:x"))
                 .with([](PlanInput &in) {
                     in.mutation_protocol_version = 0;
                     // Changing the remote generation rejects the source with
                     // relocation-remote-changed. That reason wins over
                     // relocation-server-unsupported, although version 0 is set as well, and it is
                     // passed on to the matched destination y.txt.
                     in.remote_nodes[QStringLiteral("x.txt")].item.edit().metadata_generation = 4;
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "match x.txt -> y.txt",
          "source x.txt relocation-remote-changed",
          "destination y.txt relocation-remote-changed",
          "unplaced x.txt"}},
        {"a transfer at the destination of a file",
         [] {
             PlanInputBuilder builder;
             // The transfer touches the new path alone, yet the source is held with it: a busy
             // path at either end stops the move.
             return moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("y.txt"), QStringLiteral("v1:x"))
                 .with([](PlanInput &in) { in.active_transfer_paths.insert(QStringLiteral("y.txt")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-transfer-active row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
          "match x.txt -> y.txt",
          "source x.txt relocation-transfer-active",
          "destination y.txt relocation-transfer-active",
          "claimed remote=x.txt,y.txt local=x.txt,y.txt"}},
        {"a transfer anywhere inside a moved folder holds the folder and all inside it",
         [] {
             return renamed_folder()
                 .with([](PlanInput &in) { in.active_transfer_paths.insert(QStringLiteral("a/other.txt")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip a local=a local_path=@/a name=a reason=relocation-transfer-active row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:a updated=1799996400}",
          "Skip a/c.txt local=a/c.txt local_path=@/a/c.txt name=c.txt reason=relocation-transfer-active row{root=root-1 path=a/c.txt local=a/c.txt id=id:a/c.txt parent=id:a kind=file fp=3:1000 ident=v1:c size=3 mtime=1000 updated=1799996400}",
          "match a -> b",
          "match a/c.txt -> b/c.txt",
          "source a relocation-transfer-active",
          "source a/c.txt relocation-transfer-active",
          "destination b relocation-transfer-active",
          "destination b/c.txt relocation-transfer-active",
          "claimed remote=a,a/c.txt,b,b/c.txt local=a,a/c.txt,b,b/c.txt"}},
        {"a rejected source without any plausible destination gets no skip",
         [] {
             // The one local file differs in identity and in size, 9 against 3, so there is no
             // match line and no destination to hold. The source is still reported with its
             // reason.
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:x"))
                 .remote_file(QStringLiteral("x.txt"))
                 .local_file(QStringLiteral("big.txt"), 9, 1000, QStringLiteral("v1:big"))
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("x.txt")].item.edit().metadata_generation = 4; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "source x.txt relocation-remote-changed",
          "unplaced x.txt"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::LocalRelocations);
}

// The whole plan: a claimed move is left alone by every later stage, so the vault is never changed.
TEST(VaultSyncPlannerLocalRelocationEmission, AVaultWithoutMutationSupportGetsOnlyTheSkipInTheWholePlan)
{
    PlanInputBuilder builder;
    // Same input as the first case of the table above, now run through the complete planner.
    const PlanInput input =
        moved_file(builder, QStringLiteral("x.txt"), QStringLiteral("y.txt"), QStringLiteral("v1:x"))
            .with([](PlanInput &in) { in.mutation_protocol_version = 0; })
            .build();
    // Without the claims, y.txt would look like a new file to upload and x.txt like one missing
    // locally. Comparing the complete text means that an extra action from a later stage fails the
    // test.
    EXPECT_EQ(vault_sync_planner_testing::plan_text(vault_sync_planner_testing::describe_plan(plan_sync(input))),
              vault_sync_planner_testing::plan_text(vault_sync_planner_testing::expected_plan({
                  "deferred_uploads=0 deferred_downloads=0 follow_up=0",
                  "Skip x.txt local=x.txt local_path=@/x.txt name=x.txt reason=relocation-server-unsupported row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:x size=3 mtime=1000 updated=1799996400}",
              })));
}

// A path counts as inside when it is the old or the new folder or lies below one of them. One
// matching side is enough, and the old and new paths are accepted on either side.
TEST(VaultSyncPlannerLocalRelocationEmission, InsideRelocatedFolderCoversBothEndsOfAnAcceptedFolderMove)
{
    // Kept in a named variable, not a temporary, so that it outlives the state computed from it.
    const PlanInput input = renamed_folder().build();
    const planner::PlannerState state = vault_sync_planner_testing::run_through(input, Through::LocalRelocations);
    // The rows cover children first (a/c.txt, b/c.txt), then the folders themselves (b, a). The
    // pair ab shows that a match has to end at a path separator: ab starts with a but is a
    // different name. An empty string stands for a side without a path and must not match by
    // itself.
    const struct
    {
        const char *remote;
        const char *local;
        bool inside;
    } cases[] = {
        {"a/c.txt", "", true}, {"", "b/c.txt", true}, {"b", "", true},
        {"", "a", true},       {"ab", "ab", false},   {"", "", false},
    };
    for (const auto &c : cases) {
        // Names the failing row, for example "ab|ab", since EXPECT_EQ lets the loop go on. The
        // std::string is needed because two char pointers cannot be joined with plus.
        SCOPED_TRACE(std::string(c.remote) + "|" + c.local);
        EXPECT_EQ(state.inside_relocated_folder(QString::fromUtf8(c.remote), QString::fromUtf8(c.local)), c.inside);
    }
}

} // namespace vault_sync_planner_local_relocation_emission_test
} // namespace vorlen::desktop::vault_sync
