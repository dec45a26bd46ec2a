#include "plan_case_table.h"

#include "desktop_client/vault/vault_crypto.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {

namespace {

using vault_sync_planner_testing::PlanCase;
using vault_sync_planner_testing::PlanInputBuilder;
using vault_sync_planner_testing::s;

const QString kNfc = QString::fromUtf8("caf\xc3\xa9.txt");
const QString kNfd = QString::fromUtf8("cafe\xcc\x81.txt");

} // namespace

// The vault keeps one item per name lookup token in a folder: two local names that make one
// token cannot both go up, and the one that tries fails for ever while the folder says current.
TEST(VaultSyncPlannerNameCollisions, OfLocalNamesTheVaultHoldsAsOneOnlyOneIsPlanned)
{
    const PlanCase cases[] = {
        {"NFC and NFD of one name, neither tracked: the first in byte order goes up",
         [] { return PlanInputBuilder().local_file(kNfc).local_file(kNfd).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload cafe\xcc\x81.txt local=cafe\xcc\x81.txt local_path=@/cafe\xcc\x81.txt name=cafe\xcc\x81.txt parent_id=root-folder",
          "Skip caf\xc3\xa9.txt local=caf\xc3\xa9.txt src_local=cafe\xcc\x81.txt local_path=@/caf\xc3\xa9.txt name=caf\xc3\xa9.txt reason=vault-name-collision"}},
        {"separators folded, neither tracked",
         [] {
             return PlanInputBuilder()
                 .local_file(s("notes_2024.txt"))
                 .local_file(s("notes-2024.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Upload notes-2024.txt local=notes-2024.txt local_path=@/notes-2024.txt name=notes-2024.txt parent_id=root-folder",
          "Skip notes_2024.txt local=notes_2024.txt src_local=notes-2024.txt local_path=@/notes_2024.txt name=notes_2024.txt reason=vault-name-collision"}},
        {"letter case, the tracked one kept though later in byte order",
         [] {
             return PlanInputBuilder()
                 .synced_file(s("report.txt"))
                 .local_file(s("Report.txt"), 5, 2000)
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Skip Report.txt local=Report.txt src_local=report.txt local_path=@/Report.txt name=Report.txt reason=vault-name-collision"}},
        {"in a subfolder, and two folders of one name: the second with all below it",
         [] {
             return PlanInputBuilder()
                 .local_dir(s("Docs"))
                 .local_file(s("Docs/Report.txt"))
                 .local_file(s("Docs/report.txt"))
                 .local_dir(s("Notes 2024"))
                 .local_dir(s("notes-2024"))
                 .local_file(s("notes-2024/a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder Docs local=Docs name=Docs parent_id=root-folder",
          "CreateRemoteFolder Notes 2024 local=Notes 2024 name=Notes 2024 parent_id=root-folder",
          "Upload Docs/Report.txt local=Docs/Report.txt local_path=@/Docs/Report.txt name=Report.txt parent_path=Docs",
          "Skip notes-2024 local=notes-2024 src_local=Notes 2024 local_path=@/notes-2024 name=notes-2024 folder reason=vault-name-collision",
          "Skip Docs/report.txt local=Docs/report.txt src_local=Docs/Report.txt local_path=@/Docs/report.txt name=report.txt reason=vault-name-collision"}},
        {"a file and a folder of one name are of two kinds: both go up",
         [] { return PlanInputBuilder().local_file(s("report")).local_dir(s("Report")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder Report local=Report name=Report parent_id=root-folder",
          "Upload report local=report local_path=@/report name=report parent_id=root-folder"}},
        {"names in two folders never collide",
         [] {
             return PlanInputBuilder()
                 .local_dir(s("a"))
                 .local_dir(s("b"))
                 .local_file(s("a/Report.txt"))
                 .local_file(s("b/report.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateRemoteFolder a local=a name=a parent_id=root-folder",
          "CreateRemoteFolder b local=b name=b parent_id=root-folder",
          "Upload a/Report.txt local=a/Report.txt local_path=@/a/Report.txt name=Report.txt parent_path=a",
          "Upload b/report.txt local=b/report.txt local_path=@/b/report.txt name=report.txt parent_path=b"}},
    };
    vault_sync_planner_testing::expect_plans(cases);
    const int skipped[] = {1, 1, 1, 2, 0, 0};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(plan_sync(cases[i].input()).vault_name_collisions, skipped[i]) << cases[i].name;
}

// Renamed away, the name no longer shares its token, and the next pass uploads it; a tracked
// entry, or an untracked folder holding one (a folder renamed here), is never held back, or its
// rows would read as local deletions.
TEST(VaultSyncPlannerNameCollisions, ARenamedNameGoesUpAndATrackedEntryIsNeverHeldBack)
{
    const Plan renamed = plan_sync(
        PlanInputBuilder().synced_file(s("report.txt")).local_file(s("Report (2).txt")).build());
    EXPECT_EQ(renamed.vault_name_collisions, 0);
    ASSERT_EQ(renamed.actions.size(), 1);
    EXPECT_EQ(renamed.actions.front().kind, ActionKind::Upload);
    EXPECT_EQ(renamed.actions.front().relative_path, s("Report (2).txt"));

    const Plan both_tracked = plan_sync(
        PlanInputBuilder().synced_file(s("report.txt")).synced_file(s("Report.txt")).build());
    EXPECT_EQ(both_tracked.vault_name_collisions, 0);

    // The vault holds one of them already (a first pairing): that one is matched, never
    // downloaded over the other.
    const Plan first_pairing = plan_sync(PlanInputBuilder()
                                             .remote_file(s("report.txt"))
                                             .local_file(s("Report.txt"))
                                             .local_file(s("report.txt"))
                                             .with(vault_sync_planner_testing::in_set(&PlanInput::content_matches, "report.txt"))
                                             .build());
    EXPECT_EQ(first_pairing.vault_name_collisions, 1);
    for (const Action &action : first_pairing.actions) {
        EXPECT_NE(action.kind, ActionKind::Download);
        if (action.kind == ActionKind::Skip) {
            EXPECT_EQ(action.relative_path, s("Report.txt"));
        }
    }

    const Plan holding = plan_sync(PlanInputBuilder()
                                       .local_dir(s("Notes 2024"))
                                       .local_dir(s("notes-2024"))
                                       .local_file(s("notes-2024/a.txt"))
                                       .tracked_file(s("notes-2024/a.txt"))
                                       .build());
    EXPECT_EQ(holding.vault_name_collisions, 1);
    for (const Action &action : holding.actions) {
        if (action.kind == ActionKind::Skip) {
            EXPECT_EQ(action.relative_path, s("Notes 2024")) << "the folder holding a tracked file was skipped";
        }
        EXPECT_NE(action.kind, ActionKind::DeleteRemote);
    }
}

// A vault item not synced here whose name a new local entry's meets at another path (vault
// "Report.txt", local "report.txt" on a case-sensitive disk): the vault item downloads beside
// it, and the local entry, which would fail against it on its way up, waits as a skip.
TEST(VaultSyncPlannerNameCollisions, ANewLocalNameTheVaultHoldsAsAnUntrackedItemsIsSkipped)
{
    const PlanCase cases[] = {
        {"letter case, the vault's item untracked",
         [] { return PlanInputBuilder().remote_file(s("Report.txt")).local_file(s("report.txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download Report.txt local=Report.txt target=@/Report.txt name=Report.txt remote{id=id:Report.txt parent=root-folder kind=file size=3}",
          "Skip report.txt local=report.txt src_local=Report.txt local_path=@/report.txt name=report.txt reason=vault-name-collision"}},
        {"a folder of the vault's name: skipped with all below it",
         [] {
             return PlanInputBuilder()
                 .remote_folder(s("Notes 2024"))
                 .local_dir(s("notes-2024"))
                 .local_file(s("notes-2024/a.txt"))
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateLocalDirectory Notes 2024 local=Notes 2024 local_path=@/Notes 2024 name=Notes 2024",
          "SaveTracking Notes 2024 row{root=root-1 path=Notes 2024 local=Notes 2024 id=id:Notes 2024 parent=root-folder kind=folder fp=dir updated=NOW}",
          "Skip notes-2024 local=notes-2024 src_local=Notes 2024 local_path=@/notes-2024 name=notes-2024 folder reason=vault-name-collision"}},
        {"NFC in the vault, NFD here, in a subfolder both share",
         [] {
             return PlanInputBuilder()
                 .synced_folder(s("Docs"))
                 .remote_file(QStringLiteral("Docs/") + kNfc)
                 .local_file(QStringLiteral("Docs/") + kNfd)
                 .build();
         },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "Download Docs/caf\xc3\xa9.txt local=Docs/caf\xc3\xa9.txt target=@/Docs/caf\xc3\xa9.txt name=caf\xc3\xa9.txt remote{id=id:Docs/caf\xc3\xa9.txt parent=id:Docs kind=file size=3}",
          "Skip Docs/cafe\xcc\x81.txt local=Docs/cafe\xcc\x81.txt src_local=Docs/caf\xc3\xa9.txt local_path=@/Docs/cafe\xcc\x81.txt name=cafe\xcc\x81.txt reason=vault-name-collision"}},
        {"a vault folder and a local file of one name are of two kinds: both stay",
         [] { return PlanInputBuilder().remote_folder(s("report")).local_file(s("Report")).build(); },
         {"deferred_uploads=0 deferred_downloads=0 follow_up=0",
          "CreateLocalDirectory report local=report local_path=@/report name=report",
          "SaveTracking report row{root=root-1 path=report local=report id=id:report parent=root-folder kind=folder fp=dir updated=NOW}",
          "Upload Report local=Report local_path=@/Report name=Report parent_id=root-folder"}},
        {"renamed away, it goes up and nothing is skipped",
         [] { return PlanInputBuilder().remote_file(s("Report.txt")).local_file(s("Report (2).txt")).build(); },
         {"deferred_uploads=0 deferred_downloads=1 follow_up=0",
          "Upload Report (2).txt local=Report (2).txt local_path=@/Report (2).txt name=Report (2).txt parent_id=root-folder"}},
    };
    vault_sync_planner_testing::expect_plans(cases);
    const int skipped[] = {1, 1, 1, 0, 0};
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(plan_sync(cases[i].input()).vault_name_collisions, skipped[i]) << cases[i].name;

    // The vault item at the entry's own path (as this volume compares paths) is that entry's,
    // and one tracked here is met by its row (a rename here): none holds a name back.
    for (const PlanInput &input :
         {PlanInputBuilder().remote_file(s("report.txt")).local_file(s("report.txt")).build(),
          PlanInputBuilder().tracked_file(s("Report.txt")).remote_file(s("Report.txt")).local_file(s("report.txt")).build(),
          // On a case-insensitive volume the two names are one path here too.
          PlanInputBuilder()
              .remote_file(s("Report.txt"))
              .local_file(s("report.txt"))
              .with([](PlanInput &in) { in.case_insensitive = true; })
              .build()}) {
        const Plan plan = plan_sync(input);
        EXPECT_EQ(plan.vault_name_collisions, 0);
        for (const Action &action : plan.actions)
            EXPECT_NE(action.reason, QStringLiteral("vault-name-collision"));
    }
}

// A folder large enough to be looked at side by side holds back the same names as a small one,
// in the same order, wherever in its lists they fall: first, between and last.
TEST(VaultSyncPlannerNameCollisions, ALargeFolderHoldsBackTheSameNamesInTheSameOrder)
{
    const auto skips = [](int in_step) {
        PlanInputBuilder builder;
        builder.remote_file(s("Alpha.txt")).local_file(s("alpha.txt"));
        for (int i = 0; i < in_step; ++i) {
            builder.synced_file(QStringLiteral("f%1.txt").arg(i, 5, 10, QLatin1Char('0')));
            if (i == in_step / 2)
                builder.local_file(s("middle one.txt")).local_file(s("Middle_One.txt"));
        }
        builder.remote_file(s("zz Last.txt")).local_file(s("zz-last.txt"));
        QStringList lines;
        const Plan plan = plan_sync(builder.build());
        for (const Action &action : plan.actions) {
            if (action.reason == QStringLiteral("vault-name-collision"))
                lines.append(action.relative_path);
        }
        lines.append(QString::number(plan.vault_name_collisions));
        return lines;
    };
    // Names held back among the folder's own entries come first, then those the vault holds.
    const QStringList expected{s("middle one.txt"), s("alpha.txt"), s("zz-last.txt"), s("3")};
    EXPECT_EQ(skips(10), expected);
    EXPECT_EQ(skips(9000), expected);
}

// The planner's own key for ASCII names is the vault's normalised name, without its
// regular expressions; any other name goes the vault's way.
TEST(VaultSyncPlannerNameCollisions, TheLookupKeyIsTheVaultsNormalisedName)
{
    const char *names[] = {"Report.txt", "notes-2024.txt", "notes_2024.txt", "  a  b ", "a..b--c__d",
        "(draft) [v2] {x}.md", "back\\slash", "tab\tand\nline", "...", "", "UPPER lower", "x-", "-x",
        "caf\xc3\xa9.txt", "cafe\xcc\x81.txt", "\xef\xbc\xa1.txt", "\xc3\x9f.txt"};
    for (const char *name : names) {
        const QString text = QString::fromUtf8(name);
        EXPECT_EQ(planner::vault_name_lookup_key(text), vault::normalize_vault_search_text(text)) << name;
    }
    EXPECT_EQ(planner::vault_name_lookup_key(kNfc), planner::vault_name_lookup_key(kNfd));
    EXPECT_EQ(planner::vault_name_lookup_key(s("notes-2024.txt")), planner::vault_name_lookup_key(s("notes_2024.txt")));
}

} // namespace vorlen::desktop::vault_sync
