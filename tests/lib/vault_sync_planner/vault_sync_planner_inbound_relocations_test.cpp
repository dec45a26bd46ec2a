#include "relocation_test_support.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_inbound_relocations_test {

using vault_sync_planner_testing::expect_relocation_cases;
using vault_sync_planner_testing::local_digest;
using vault_sync_planner_testing::move_remote;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::RelocationCase;
using vault_sync_planner_testing::remote_digest;
using vault_sync_planner_testing::Through;

const QString kDigest = QStringLiteral("c0ffee");

// x.txt, tracked and scanned with identity "v1:f", renamed in the vault to y.txt; both digests
// as the pass filled them.
PlanInputBuilder renamed_file()
{
    PlanInputBuilder builder;
    builder.local_file(QStringLiteral("x.txt"), 3, 1000, QStringLiteral("v1:f"))
        .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:f"))
        .remote_file(QStringLiteral("y.txt"), 3, 1, QStringLiteral("id:x.txt"))
        .with(local_digest(QStringLiteral("x.txt"), QStringLiteral(" C0FFEE ")))
        .with(remote_digest(QStringLiteral("y.txt"), kDigest));
    return builder;
}

// Folder a (with a/c.txt) renamed in the vault to b; every local entry proven.
PlanInputBuilder renamed_folder()
{
    PlanInputBuilder builder;
    builder.local_dir(QStringLiteral("a"), QStringLiteral("v1:d"))
        .tracked_folder(QStringLiteral("a"), QStringLiteral("v1:d"))
        .remote_folder(QStringLiteral("b"), QStringLiteral("id:a"))
        .local_file(QStringLiteral("a/c.txt"), 3, 1000, QStringLiteral("v1:c"))
        .tracked_file(QStringLiteral("a/c.txt"), 3, 1000, 1, {}, QStringLiteral("v1:c"))
        .remote_file(QStringLiteral("b/c.txt"), 3, 1, QStringLiteral("id:a/c.txt"))
        .with(local_digest(QStringLiteral("a/c.txt"), kDigest))
        .with(remote_digest(QStringLiteral("b/c.txt"), kDigest));
    return builder;
}

std::function<void(PlanInput &)> case_insensitive()
{
    return [](PlanInput &in) { in.case_insensitive = true; };
}

std::function<void(PlanInput &)> active(std::initializer_list<const char *> paths)
{
    return [paths](PlanInput &in) {
        for (const char *path : paths) {
            in.active_transfer_paths.insert(QString::fromUtf8(path));
        }
    };
}

TEST(VaultSyncPlannerInboundRelocations, AMovedFileIsFollowedOnlyWhenItsContentIsProven)
{
    const RelocationCase cases[] = {
        {"identity and digest match: the local file is moved",
         [] { return renamed_file().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt object=id:x.txt sha=c0ffee dest_ident=v1:f hashes=1 reason=remote-relocation-local-match remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "  hash x.txt=c0ffee",
          "inbound x.txt|x.txt -> y.txt|y.txt relocated"}},
        {"a local edit follows the move, its row still the agreed version, so the edit goes up next",
         [] {
             return renamed_file()
                 .with([](PlanInput &in) {
                     in.local_files[0].size = 5;
                     in.local_files[0].last_modified_ms = 2000;
                     in.local_files[0].set_fingerprint(local_fingerprint(5, 2000));
                 })
                 .with(local_digest(QStringLiteral("x.txt"), QStringLiteral("bada55")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt object=id:x.txt sha=bada55 dest_ident=v1:f hashes=1 reason=remote-relocation-local-match remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "  hash x.txt=bada55",
          "inbound x.txt|x.txt -> y.txt|y.txt relocated"}},
        {"a local edit while the vault moved and changed the file: the old copy goes to the sync trash",
         [] {
             return renamed_file()
                 .with([](PlanInput &in) {
                     in.local_files[0].size = 5;
                     in.local_files[0].last_modified_ms = 2000;
                     in.local_files[0].set_fingerprint(local_fingerprint(5, 2000));
                     in.remote_nodes[QStringLiteral("y.txt")].item.edit().object_version = 2;
                 })
                 .with(local_digest(QStringLiteral("x.txt"), QStringLiteral("bada55")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt dest_ident=v1:f reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=3 v=2} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=5:2000 ident=v1:f size=5 mtime=2000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
        {"the local digest failed",
         [] { return renamed_file().with(local_digest(QStringLiteral("x.txt"), {}, true)).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt dest_ident=v1:f reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
        {"the digests agree but the sizes do not",
         [] {
             return renamed_file()
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("y.txt")].item.edit().plain_byte_size = 4; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt dest_ident=v1:f reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=4} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
        {"the vault item carries no digest",
         [] { return renamed_file().with(remote_digest(QStringLiteral("y.txt"), {})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt dest_ident=v1:f reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
        {"no native identity for the local file",
         [] { return renamed_file().with([](PlanInput &in) { in.local_files[0].set_native_identity(QString()); }).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
        {"a file gone locally whose place a file moved in this plan takes: no trash move of that place",
         [] {
             return renamed_file()
                 .tracked_file(QStringLiteral("y.txt"), 3, 1000, 1, QStringLiteral("id:y.txt"))
                 .remote_file(QStringLiteral("z.txt"), 3, 1, QStringLiteral("id:y.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt object=id:x.txt sha=c0ffee dest_ident=v1:f hashes=1 reason=remote-relocation-local-match remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "  hash x.txt=c0ffee",
          "inbound x.txt|x.txt -> y.txt|y.txt relocated",
          "inbound y.txt|y.txt -> z.txt|z.txt replaced"}},
        {"case-insensitive: another file spelled otherwise stands at the old place and is not trashed",
         [] {
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("X.txt"), 3, 1000, 1, {}, QStringLiteral("v1:f"))
                 .remote_file(QStringLiteral("y.txt"), 3, 1, QStringLiteral("id:X.txt"))
                 .synced_file(QStringLiteral("x.txt"), 3, 1000, QStringLiteral("v1:g"))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "inbound X.txt|X.txt -> y.txt|y.txt replaced"}},
        {"the file is gone locally: the trash move names the tracked place",
         [] { return renamed_file().with([](PlanInput &in) { in.local_files.clear(); }).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalFile x.txt local=x.txt local_path=@/x.txt trash=@/.vorlenfile-sync/trash/S/x.txt name=x.txt object=id:x.txt reason=remote-relocation-local-replacement remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt replaced"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::InboundRelocations);
}

TEST(VaultSyncPlannerInboundRelocations, AMoveThatCannotHappenNowIsSkippedAndAskedAgain)
{
    const RelocationCase cases[] = {
        {"a case-only rename on a case-insensitive root changes nothing locally",
         [] {
             return renamed_file()
                 .with(move_remote(QStringLiteral("y.txt"), QStringLiteral("X.txt")))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt target=@/X.txt name=X.txt reason=remote-relocation-local-path-alias remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> X.txt|X.txt skipped"}},
        {"a rename between the decomposed and the precomposed form on a case-insensitive root",
         [] {
             return PlanInputBuilder()
                 .local_file(QStringLiteral("cafe\u0301.txt"), 3, 1000, QStringLiteral("v1:f"))
                 .tracked_file(QStringLiteral("cafe\u0301.txt"), 3, 1000, 1, {}, QStringLiteral("v1:f"))
                 .remote_file(QStringLiteral("caf\u00e9.txt"), 3, 1, QStringLiteral("id:cafe\u0301.txt"))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip cafe\xCC\x81.txt local=cafe\xCC\x81.txt local_path=@/cafe\xCC\x81.txt target=@/caf\xC3\xA9.txt name=caf\xC3\xA9.txt reason=remote-relocation-local-path-alias remote{id=id:cafe\xCC\x81.txt parent=root-folder kind=file size=3} row{root=root-1 path=cafe\xCC\x81.txt local=cafe\xCC\x81.txt id=id:cafe\xCC\x81.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound cafe\xCC\x81.txt|cafe\xCC\x81.txt -> caf\xC3\xA9.txt|caf\xC3\xA9.txt skipped"}},
        {"the same rename on a case-sensitive root is followed",
         [] {
             return renamed_file()
                 .with(move_remote(QStringLiteral("y.txt"), QStringLiteral("X.txt")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal X.txt local=X.txt src=x.txt src_local=x.txt local_path=@/x.txt target=@/X.txt name=X.txt object=id:x.txt sha=c0ffee dest_ident=v1:f hashes=1 reason=remote-relocation-local-match remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "  hash x.txt=c0ffee",
          "inbound x.txt|x.txt -> X.txt|X.txt relocated"}},
        {"a transfer at the file's new place",
         [] { return renamed_file().with(active({"y.txt"})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt reason=remote-relocation-transfer-active remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt skipped"}},
        {"for a file only its exact paths count",
         [] { return renamed_file().with(active({"x.txt/inner", "y.txt.part"})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal y.txt local=y.txt src=x.txt src_local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt object=id:x.txt sha=c0ffee dest_ident=v1:f hashes=1 reason=remote-relocation-local-match remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "  hash x.txt=c0ffee",
          "inbound x.txt|x.txt -> y.txt|y.txt relocated"}},
        {"a transfer below a moved folder",
         [] { return renamed_folder().with(active({"a/c.txt"})).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a local=a local_path=@/a target=@/b name=b reason=remote-relocation-transfer-active remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder skipped"}},
        {"the new place is taken locally",
         [] { return renamed_file().local_file(QStringLiteral("y.txt"), 9, 1000, QStringLiteral("v1:other")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt reason=remote-relocation-destination-collision remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt skipped"}},
        {"the new place is taken by a name differing in case on a case-insensitive root",
         [] {
             return renamed_file()
                 .local_file(QStringLiteral("Y.TXT"), 9, 1000, QStringLiteral("v1:other"))
                 .with(case_insensitive())
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt target=@/y.txt name=y.txt reason=remote-relocation-destination-collision remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> y.txt|y.txt skipped"}},
        {"the new parent is a local file",
         [] {
             return renamed_file()
                 .local_file(QStringLiteral("d"), 9, 1000, QStringLiteral("v1:other"))
                 .with(move_remote(QStringLiteral("y.txt"), QStringLiteral("d/y.txt")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip x.txt local=x.txt local_path=@/x.txt target=@/d/y.txt name=y.txt reason=remote-relocation-destination-collision remote{id=id:x.txt parent=root-folder kind=file size=3} row{root=root-1 path=x.txt local=x.txt id=id:x.txt parent=root-folder kind=file fp=3:1000 ident=v1:f size=3 mtime=1000 updated=1799996400}",
          "inbound x.txt|x.txt -> d/y.txt|d/y.txt skipped"}},
        {"a folder moved into its own subtree",
         [] {
             return PlanInputBuilder()
                 .local_dir(QStringLiteral("a"), QStringLiteral("v1:d"))
                 .tracked_folder(QStringLiteral("a"), QStringLiteral("v1:d"))
                 .remote_folder(QStringLiteral("z"), QStringLiteral("id:z"))
                 .remote_folder(QStringLiteral("z/a"), QStringLiteral("id:a"))
                 .with([](PlanInput &in) {
                     in.remote_nodes[QStringLiteral("z/a")].local_relative_path = QStringLiteral("a/inner");
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=1",
          "Skip a local=a local_path=@/a target=@/a/inner name=a reason=remote-relocation-destination-collision remote{id=id:a parent=id:z kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> z/a|a/inner folder skipped"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::InboundRelocations);
}

TEST(VaultSyncPlannerInboundRelocations, AMovedFolderIsFollowedWithAManifestThatAccountsForEverything)
{
    const RelocationCase cases[] = {
        {"every tracked, local and vault entry accounted for: one folder move",
         [] { return renamed_folder().build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "RelocateLocal b local=b src=a src_local=a local_path=@/a target=@/b name=b object=id:a dest_ident=v1:d hashes=1 manifest=2 folder reason=remote-folder-relocation-local-match remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "  manifest a|a -> b|b ident=v1:d folder object=id:a row=a",
          "  manifest a/c.txt|a/c.txt -> b/c.txt|b/c.txt ident=v1:c sha=c0ffee object=id:a/c.txt row=a/c.txt",
          "  hash a/c.txt=c0ffee",
          "inbound a|a -> b|b folder relocated"}},
        {"a new local file inside the old folder: the whole folder to the sync trash, no move",
         [] { return renamed_folder().local_file(QStringLiteral("a/new.txt"), 4, 1000, QStringLiteral("v1:n")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a dest_ident=v1:d reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
        {"an extra vault item at the new place",
         [] { return renamed_folder().remote_file(QStringLiteral("b/extra.txt"), 4).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a dest_ident=v1:d reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
        {"a descendant that did not follow the folder",
         [] {
             return renamed_folder()
                 .remote_folder(QStringLiteral("elsewhere"))
                 .with(move_remote(QStringLiteral("b/c.txt"), QStringLiteral("elsewhere/c.txt")))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a dest_ident=v1:d reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
        {"a descendant whose content is not proven",
         [] { return renamed_folder().with(local_digest(QStringLiteral("a/c.txt"), QStringLiteral("bada55"))).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a dest_ident=v1:d reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
        {"the folder has no native identity",
         [] { return renamed_folder().with([](PlanInput &in) { in.local_directories[0].set_native_identity(QString()); }).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
        {"the folder is gone locally",
         [] {
             return renamed_folder()
                 .with([](PlanInput &in) {
                     in.local_directories.clear();
                     in.local_files.clear();
                 })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "TrashLocalTree a local=a local_path=@/a trash=@/.vorlenfile-sync/trash/S/a name=a object=id:a reason=remote-relocation-local-replacement remote{id=id:a parent=root-folder kind=folder} row{root=root-1 path=a local=a id=id:a parent=root-folder kind=folder fp=dir ident=v1:d updated=1799996400}",
          "inbound a|a -> b|b folder replaced"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::InboundRelocations);
}

TEST(VaultSyncPlannerInboundRelocations, OnlyOneObjectOfUnchangedKindIsEverACandidate)
{
    const RelocationCase cases[] = {
        {"two tracking rows with one object id",
         [] {
             return renamed_file()
                 .tracked_file(QStringLiteral("twin.txt"), 3, 1000, 1, QStringLiteral("id:x.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"two vault nodes with one object id",
         [] { return renamed_file().remote_file(QStringLiteral("twin.txt"), 3, 1, QStringLiteral("id:x.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"the vault item is pending deletion",
         [] {
             return renamed_file()
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("y.txt")].item.edit().is_pending_delete = true; })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"the vault item became a folder",
         [] {
             return renamed_file()
                 .with([](PlanInput &in) { in.remote_nodes[QStringLiteral("y.txt")].item.edit().object_kind = QStringLiteral("folder"); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a row saved in the control folder",
         [] {
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral(".vorlenfile-sync/x.txt"), 3, 1000, 1, QStringLiteral("id:x.txt"))
                 .remote_file(QStringLiteral("y.txt"), 3, 1, QStringLiteral("id:x.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a deleted row",
         [] { return renamed_file().with([](PlanInput &in) { in.tracked_items[0].deleted = true; }).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a row at a name the scan never lists: nothing is moved or trashed for it",
         [] {
             return PlanInputBuilder()
                 .tracked_file(QStringLiteral("keep.txt.download"), 3, 1000, 1, {}, QStringLiteral("v1:f"))
                 .remote_file(QStringLiteral("keep.txt"), 3, 1, QStringLiteral("id:keep.txt.download"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"a row whose vault side is at an ignored name: the same",
         [] {
             return PlanInputBuilder()
                 .local_file(QStringLiteral("x.txt"), 3, 1000, QStringLiteral("v1:f"))
                 .tracked_file(QStringLiteral("x.txt"), 3, 1000, 1, {}, QStringLiteral("v1:f"))
                 .remote_file(QStringLiteral("y.txt"), 3, 1, QStringLiteral("id:x.txt"))
                 .with([](PlanInput &in) { in.tracked_items[0].set_relative_path(QStringLiteral(".vorlenfile-sync/x.txt")); })
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
        {"the vault path is unchanged and the materialised name too",
         [] { return PlanInputBuilder().synced_file(QStringLiteral("x.txt"), 3, 1000, QStringLiteral("v1:f")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0"}},
    };
    expect_relocation_cases(std::begin(cases), std::end(cases), Through::InboundRelocations);
}

} // namespace vault_sync_planner_inbound_relocations_test
} // namespace vorlen::desktop::vault_sync
