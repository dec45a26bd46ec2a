/*
 * Exercises the sync planner at two levels: whole plans from plan_sync, and a
 * planner::PlannerState driven by hand so that the budget and clock rules show without a folder
 * tree around them. Other tests pin the value types a plan is made of: the shared item inside a
 * node, the numbers behind the action kinds and the shape of a skip. Each test builds its own
 * PlanInput, so nothing carries over between them. Where whole plans or actions are compared, both
 * sides are first turned into text, so a mismatch prints readably.
 */
#include "plan_input_builder.h"

#include "vault_sync_planner/vault_sync_planner.h"
#include "vault_sync_planner/vault_sync_planner_p.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace vorlen::desktop::vault_sync {
namespace vault_sync_planner_test {

using vault_sync_planner_testing::describe_plan;
using vault_sync_planner_testing::expected_plan;
using vault_sync_planner_testing::plan_text;
using vault_sync_planner_testing::PlanInputBuilder;

TEST(VaultSyncPlannerContract, AnEmptyFolderGivesAnEmptyPlan)
{
    const Plan plan = plan_sync(PlanInput{});
    EXPECT_TRUE(plan.actions.isEmpty());
    EXPECT_EQ(plan.deferred_uploads, 0);
    EXPECT_EQ(plan.deferred_downloads, 0);
    EXPECT_FALSE(plan.follow_up_requested);
}

TEST(VaultSyncPlannerContract, ANodesItemIsAValueWhoseCopiesShareIt)
{
    // Nothing held reads as an empty item.
    const RemoteNode none;
    EXPECT_TRUE(none.item->object_id.isEmpty());
    EXPECT_EQ(none.item->object_version, vault::VaultSyncItem {}.object_version);

    vault::VaultSyncItem made;
    made.object_id = QStringLiteral("id-a");
    RemoteNode first;
    first.item = made;
    // Changing the source after the assignment shows that the node took its own copy and does not
    // refer to the caller's variable.
    made.object_id = QStringLiteral("id-changed");
    EXPECT_EQ(first.item->object_id, QStringLiteral("id-a"));

    RemoteNode second = first;
    // Addresses are compared because equal contents would also pass if the copy had duplicated the
    // item.
    EXPECT_EQ(&second.item.get(), &first.item.get());
    // edit() has to detach before handing out a writable item. Afterwards second has version 7 and
    // still carries id-a, while first keeps the default version.
    second.item.edit().object_version = 7;
    EXPECT_NE(&second.item.get(), &first.item.get());
    EXPECT_EQ(first.item->object_version, vault::VaultSyncItem {}.object_version);
    EXPECT_EQ(second.item->object_version, 7);
    EXPECT_EQ(second.item->object_id, QStringLiteral("id-a"));

    // An item someone else keeps is shared as it is, and an edit leaves the keeper's alone.
    auto kept = std::make_shared<std::vector<vault::VaultSyncItem>>(2);
    (*kept)[1].object_id = QStringLiteral("id-kept");
    RemoteNode sharing;
    // This shared_ptr points at element 1 but shares ownership of the whole vector, so the element
    // stays alive as long as the node refers to it.
    sharing.item
        = SharedVaultSyncItem(std::shared_ptr<const vault::VaultSyncItem>(kept, &(*kept)[1]));
    EXPECT_EQ(&sharing.item.get(), &(*kept)[1]);
    sharing.item.edit().object_id = QStringLiteral("id-edited");
    EXPECT_EQ((*kept)[1].object_id, QStringLiteral("id-kept"));
    EXPECT_EQ(sharing.item->object_id, QStringLiteral("id-edited"));
}

TEST(VaultSyncPlannerContract, KindsKeepTheValuesThePassDispatchesOn)
{
    // Inserting or reordering a kind shifts the numbers after it and fails here. A kind missing
    // from this table is not checked, so a new one needs its own row.
    const std::pair<ActionKind, int> kinds[] = {
        {ActionKind::CreateLocalDirectory, 0}, {ActionKind::CreateRemoteFolder, 1},
        {ActionKind::DeleteRemote, 2},         {ActionKind::RenameRemote, 3},
        {ActionKind::MoveRemote, 4},           {ActionKind::SaveTracking, 5},
        {ActionKind::Upload, 6},               {ActionKind::Download, 7},
        {ActionKind::RelocateLocal, 8},        {ActionKind::TrashLocalFile, 9},
        {ActionKind::TrashLocalTree, 10},      {ActionKind::Skip, 11},
    };
    for (const auto &[kind, value] : kinds) {
        EXPECT_EQ(static_cast<int>(kind), value);
    }
}

TEST(VaultSyncPlannerContract, SkipActionNormalisesThePathAndSetsNothingElse)
{
    // The input has outer spaces, a leading "./" and a doubled slash; all three must go, leaving
    // "a/b".
    const Action skip = skip_action(QStringLiteral(" ./a//b "), QStringLiteral("invalid-file-size"));
    Action expected;
    expected.kind = ActionKind::Skip;
    expected.relative_path = QStringLiteral("a/b");
    expected.reason = QStringLiteral("invalid-file-size");
    EXPECT_EQ(vault_sync_planner_testing::describe_action(skip).toStdString(),
              vault_sync_planner_testing::describe_action(expected).toStdString());
    // Checked directly, so the result does not depend on which fields describe_action prints.
    EXPECT_TRUE(skip.tracking_item.sync_root_id.isEmpty());
    EXPECT_TRUE(skip.remote_item.object_id.isEmpty());
}

// ---- the action budget -------------------------------------------------------------------------

struct BudgetCase
{
    const char *name;
    // Negative means no limit; zero lets nothing through.
    std::int32_t action_budget;
    // When false, downloads wait even without a limit, while uploads still go ahead.
    bool transfer_queue_idle;
    int uploads;
    int downloads; // offered after the uploads
    // In each row, planned plus deferred equals the number offered, for uploads and downloads
    // alike.
    int planned_uploads;
    int planned_downloads;
    int deferred_uploads;
    int deferred_downloads;
};

TEST(VaultSyncPlannerBudget, UploadsAndDownloadsShareTheBudgetAndDownloadsWait)
{
    // With budget 3 and five uploads, three are planned and two counted as deferred. With no
    // limit, one upload is planned yet all three downloads after it wait; with budget 0 the upload
    // is itself deferred and still holds them back.
    const BudgetCase cases[] = {
        {"no limit by default", -1, true, 5, 0, 5, 0, 0, 0},
        {"any negative value is no limit", -7, true, 0, 4, 0, 4, 0, 0},
        {"zero defers everything", 0, true, 2, 0, 0, 0, 2, 0},
        {"zero defers downloads too", 0, true, 0, 3, 0, 0, 0, 3},
        {"three of five uploads", 3, true, 5, 0, 3, 0, 2, 0},
        {"downloads beyond the budget", 2, true, 0, 3, 0, 2, 0, 1},
        {"an offered upload makes downloads wait", -1, true, 1, 3, 1, 0, 0, 3},
        {"a deferred upload still makes downloads wait", 0, true, 1, 2, 0, 0, 1, 2},
        {"a busy queue makes downloads wait", -1, false, 0, 3, 0, 0, 0, 3},
        {"a busy queue does not hold uploads", -1, false, 2, 0, 2, 0, 0, 0},
        {"the largest budget is used unchanged", 2147483647, true, 3, 0, 3, 0, 0, 0},
    };
    for (const BudgetCase &c : cases) {
        SCOPED_TRACE(c.name);
        PlanInput input;
        input.action_budget = c.action_budget;
        input.transfer_queue_idle = c.transfer_queue_idle;
        // A fresh state per row, since the budget used and the uploads seen build up inside it.
        planner::PlannerState state(input);
        // Uploads must be offered first: a download waits because of an upload offered before it.
        for (int i = 0; i < c.uploads; ++i) {
            Action upload;
            upload.kind = ActionKind::Upload;
            upload.relative_path = QStringLiteral("up%1").arg(i);
            state.emit_budgeted(upload);
        }
        for (int i = 0; i < c.downloads; ++i) {
            Action download;
            download.kind = ActionKind::Download;
            download.relative_path = QStringLiteral("down%1").arg(i);
            state.offer_download(download);
        }
        int uploads = 0;
        int downloads = 0;
        for (const Action &action : state.plan.actions) {
            uploads += action.kind == ActionKind::Upload;
            downloads += action.kind == ActionKind::Download;
        }
        EXPECT_EQ(uploads, c.planned_uploads);
        EXPECT_EQ(downloads, c.planned_downloads);
        EXPECT_EQ(state.plan.deferred_uploads, c.deferred_uploads);
        EXPECT_EQ(state.plan.deferred_downloads, c.deferred_downloads);
    }
}

TEST(VaultSyncPlannerBudget, OtherKindsOverTheBudgetAreDroppedUncounted)
{
    PlanInput input;
    input.action_budget = 0;
    planner::PlannerState state(input);
    Action save;
    save.kind = ActionKind::SaveTracking;
    // The false return is the only sign of the drop, as neither deferred counter moves.
    EXPECT_FALSE(state.emit_budgeted(save));
    EXPECT_TRUE(state.plan.actions.isEmpty());
    EXPECT_EQ(state.plan.deferred_uploads, 0);
    EXPECT_EQ(state.plan.deferred_downloads, 0);
}

TEST(VaultSyncPlannerContract, UnsetClocksFallBackToTheCurrentTime)
{
    PlanInput input;
    // Read before the state is built, so it is a lower bound for the state's clock however long
    // construction takes.
    const std::int64_t before = QDateTime::currentSecsSinceEpoch();
    planner::PlannerState state(input);
    EXPECT_GE(state.now_seconds, before);
    EXPECT_GE(state.now_ms(), before * 1000);
    input.now_seconds = 5;
    input.now_ms = 6;
    // Given clocks are used as they are and independently: now_ms() gives 6, not 5 seconds turned
    // into 5000.
    planner::PlannerState fixed(input);
    EXPECT_EQ(fixed.now_seconds, 5);
    EXPECT_EQ(fixed.now_ms(), 6);
}

TEST(VaultSyncPlannerContract, ThePlanOfAFolderInStepIsEmpty)
{
    const PlanInput input = PlanInputBuilder()
                                .synced_folder(QStringLiteral("a"), QStringLiteral("v1:1:2:3"))
                                .synced_file(QStringLiteral("a/b.txt"))
                                .build();
    // The summary line alone is expected, so any planned action, even one that only saves
    // tracking, would fail the comparison.
    EXPECT_EQ(plan_text(describe_plan(plan_sync(input))),
              plan_text(expected_plan({"deferred_uploads=0 deferred_downloads=0 follow_up=0"})));
}

} // namespace vault_sync_planner_test
} // namespace vorlen::desktop::vault_sync
