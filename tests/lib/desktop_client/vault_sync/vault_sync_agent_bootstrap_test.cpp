/*
 * Checks the decisions a sync agent takes from plain records: what to do with restored queue rows
 * and stale uploads, which failed rows repeat each other, which roots may run and in what order,
 * and how a failed row becomes a condition to show. The functions get their state through
 * arguments, so each test builds records with the small helpers, changes a field or two and
 * compares the answer. Queue rows, resume records and roots are tied together by the batch id,
 * whose text after "vault-sync:" names the sync root. Where the current time matters it is passed
 * in as a number, and 0 stands for the clock.
 */
#include "desktop_client/vault_sync/vault_sync_agent_bootstrap.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace vault_sync_agent_bootstrap_test {

using namespace vorlen::desktop;

// Builds a Vault upload row; the tests change direction, product or times afterwards where they
// need another kind.
DesktopTransferQueueRecord sync_record(const QString &queue_id, const QString &batch,
                                       DesktopTransferQueueState state)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::vault;
    record.direction = DesktopTransferQueueDirection::upload;
    record.state = state;
    // Drops the six characters of "vault:", so "vault:t1" gives "t1". An id with a leading space
    // is cut one character early: " vault:t1 " gives ":t1 ".
    record.transfer_id = queue_id.mid(6);
    record.resume_id = record.transfer_id;
    record.batch_id = batch;
    return record;
}

// Leaves the direction at its default, which the supersession key test below expects to read as
// upload, and leaves the local paths empty.
DesktopVaultResumeRecord sync_resume(const QString &transfer_id, const QString &batch,
                                     const QString &relative_path)
{
    DesktopVaultResumeRecord resume;
    resume.transfer_id = transfer_id;
    resume.batch_id = batch;
    resume.relative_path = relative_path;
    return resume;
}

// The rows fix an order of questions. User paused, relay and non-sync rows are kept at once with
// no root named. After that a missing resume record or missing transfer id discards, and what
// remains is resumed only if it is paused and paused rows may resume.
TEST(VaultSyncAgentRestoredQueueDecision, FollowsTheFlagsForSyncRowsOnly)
{
    using Action = VaultSyncAgentRestoredQueueAction;
    struct Case
    {
        const char *name;
        const char *batch;
        DesktopTransferQueueState state;
        bool user_paused;
        bool relay;
        // Blanks both the transfer id and the resume id of the row; the queue id stays "vault:t1"
        // and does not save it from being discarded.
        bool blank_ids;
        bool keep_allowed;
        bool resume_paused;
        Action action;
        // Empty where the row is left alone before its root is looked at, even if the batch does
        // name r1, as in the user paused case.
        const char *root;
    };
    const auto paused = DesktopTransferQueueState::paused;
    const auto running = DesktopTransferQueueState::running;
    // The first batch, " vault-sync: r1 ", has spaces around it and after the colon, and still
    // gives the root "r1". The prefix itself is compared with case, so "VAULT-SYNC:r1" is no sync
    // batch.
    const Case cases[] = {
        {"paused sync row may resume", " vault-sync: r1 ", paused, false, false, false, true, true,
         Action::resume, "r1"},
        {"paused without resume of paused rows", "vault-sync:r1", paused, false, false, false, true,
         false, Action::keep, "r1"},
        {"running row kept", "vault-sync:r1", running, false, false, false, true, true, Action::keep,
         "r1"},
        {"no resume record", "vault-sync:r1", paused, false, false, false, false, true,
         Action::discard, "r1"},
        {"no resume record, running", "vault-sync:r1", running, false, false, false, false, false,
         Action::discard, "r1"},
        {"no transfer id", "vault-sync:r1", paused, false, false, true, true, true, Action::discard,
         "r1"},
        {"user paused always kept", "vault-sync:r1", paused, true, false, false, false, true,
         Action::keep, ""},
        {"not a sync batch", "vault-download:b", paused, false, false, false, false, true,
         Action::keep, ""},
        {"capital prefix is no sync batch", "VAULT-SYNC:r1", paused, false, false, false, false,
         true, Action::keep, ""},
        {"relay row", "vault-sync:r1", paused, false, true, false, false, true, Action::keep, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord record = sync_record(QStringLiteral("vault:t1"),
                                                        QString::fromUtf8(c.batch), c.state);
        record.user_paused = c.user_paused;
        if (c.relay)
            record.product = DesktopTransferQueueProduct::relay;
        if (c.blank_ids) {
            // Two spaces rather than an empty text, so the id has to be trimmed before it is
            // tested for being blank.
            record.transfer_id = QStringLiteral("  ");
            record.resume_id.clear();
        }
        const VaultSyncAgentRestoredQueueDecision decision =
            vault_sync_agent_restored_queue_decision(record, c.keep_allowed, c.resume_paused);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.sync_root_id, QString::fromUtf8(c.root));
    }
}

// A queued sync upload is thrown away and planned afresh. The test then changes one property at a
// time, so that each one alone is seen to stop the discard.
TEST(VaultSyncAgentStaleUploadResumeDecision, DiscardsUnpausedSyncUploadsOnly)
{
    DesktopTransferQueueRecord record =
        sync_record(QStringLiteral("vault:t1"), QStringLiteral("vault-sync:r1"),
                    DesktopTransferQueueState::queued);
    VaultSyncAgentStaleUploadResumeDecision decision = vault_sync_agent_stale_upload_resume_decision(record);
    EXPECT_EQ(decision.action, VaultSyncAgentStaleUploadAction::discard_and_replan);
    EXPECT_EQ(decision.sync_root_id, QStringLiteral("r1"));

    DesktopTransferQueueRecord download = record;
    download.direction = DesktopTransferQueueDirection::download;
    DesktopTransferQueueRecord user_paused = record;
    user_paused.user_paused = true;
    DesktopTransferQueueRecord plain = record;
    plain.batch_id = QStringLiteral("b-1");
    // Each copy differs from the discarded row in one field: direction, user pause or batch. The
    // root id must come back empty too, so a caller cannot replan a root by mistake.
    for (const DesktopTransferQueueRecord &other : {download, user_paused, plain}) {
        decision = vault_sync_agent_stale_upload_resume_decision(other);
        EXPECT_EQ(decision.action, VaultSyncAgentStaleUploadAction::none);
        EXPECT_TRUE(decision.sync_root_id.isEmpty());
    }
}

// Two resume records with the same key stand for the same work. The key joins root, direction and
// path, with the path cleaned and lower-cased: "./Docs//A.txt" becomes "docs/a.txt".
TEST(VaultSyncAgentTransferSupersessionKey, NamesRootDirectionAndFoldedLocalPath)
{
    // The parts are joined by the control character 0x1F, not by a slash or colon, which paths and
    // ids use themselves.
    const QChar us(0x1F);
    DesktopVaultResumeRecord resume =
        sync_resume(QStringLiteral("t1"), QStringLiteral("vault-sync:r1"), QStringLiteral("./Docs//A.txt"));
    EXPECT_EQ(vault_sync_agent_transfer_supersession_key(resume),
              QStringLiteral("r1") + us + QStringLiteral("upload") + us + QStringLiteral("docs/a.txt"));
    resume.direction = vault::VaultTransferDirection::download;
    // Once a local path is set it is used in place of the Vault path, so the key now ends in
    // "local/b.txt" and no longer in "docs/a.txt".
    resume.local_relative_path = QStringLiteral("Local/B.txt");
    EXPECT_EQ(vault_sync_agent_transfer_supersession_key(resume),
              QStringLiteral("r1") + us + QStringLiteral("download") + us + QStringLiteral("local/b.txt"));

    // An empty key means the record cannot be compared. Here the local path is blank and the
    // fallback "." cleans to nothing; a batch with only spaces after the prefix gives the same
    // answer for want of a root.
    DesktopVaultResumeRecord no_path = resume;
    no_path.local_relative_path = QStringLiteral("  ");
    no_path.relative_path = QStringLiteral(".");
    DesktopVaultResumeRecord no_root = resume;
    no_root.batch_id = QStringLiteral("vault-sync:  ");
    EXPECT_TRUE(vault_sync_agent_transfer_supersession_key(no_path).isEmpty());
    EXPECT_TRUE(vault_sync_agent_transfer_supersession_key(no_root).isEmpty());
}

// Failed rows are grouped by the local item their resume record names. The latest updated_at wins,
// then the latest created_at, then the greater queue id.
TEST(VaultSyncAgentDedupeFailedQueueRecords, KeepsTheNewestRowOfEachLocalItem)
{
    const QString batch = QStringLiteral("vault-sync:r1");
    const auto failed = DesktopTransferQueueState::failed;
    // Same item: a and b tie on both times, so the greater queue id stays; c is older.
    DesktopTransferQueueRecord a = sync_record(QStringLiteral("vault:a"), batch, failed);
    DesktopTransferQueueRecord b = sync_record(QStringLiteral("vault:b"), batch, failed);
    DesktopTransferQueueRecord c = sync_record(QStringLiteral("vault:c"), batch, failed);
    // With 20 and 10 on both rows the times decide nothing, and "vault:b" wins over "vault:a" as
    // the greater text.
    a.updated_at = b.updated_at = 20;
    a.created_at = b.created_at = 10;
    // Updated at 19 but created at 30: c would win if the creation time were compared first, so
    // this pair of numbers pins the order of the two.
    c.updated_at = 19;
    c.created_at = 30;
    // Another item, alone.
    DesktopTransferQueueRecord d = sync_record(QStringLiteral("vault:d"), batch, failed);
    // Rows that never take part: user paused, not failed, no resume row, batch differs from
    // the resume row's.
    DesktopTransferQueueRecord paused = sync_record(QStringLiteral("vault:e"), batch, failed);
    paused.user_paused = true;
    // 99 is later than the times of a, b and c, so this row would win the group if the user pause
    // did not keep it out.
    paused.updated_at = 99;
    DesktopTransferQueueRecord queued = sync_record(QStringLiteral("vault:f"), batch,
                                                    DesktopTransferQueueState::queued);
    queued.updated_at = 99;
    // No resume record below has the transfer id "g", so nothing says which local item this row
    // belongs to.
    DesktopTransferQueueRecord orphan = sync_record(QStringLiteral("vault:g"), batch, failed);
    // Its resume record, "h", names the same path but the batch of root r2, while the row says r1.
    DesktopTransferQueueRecord other_batch = sync_record(QStringLiteral("vault:h"), batch, failed);
    other_batch.updated_at = 99;

    // The first three paths differ in case and in a leading "./" and still count as one item,
    // "x/item.txt". The records for e, f and h use that path as well, so those rows are left out
    // for their own reason and not for their path.
    const std::vector<DesktopVaultResumeRecord> resumes = {
        sync_resume(QStringLiteral("a"), batch, QStringLiteral("x/Item.txt")),
        sync_resume(QStringLiteral("b"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("c"), batch, QStringLiteral("./x/item.txt")),
        sync_resume(QStringLiteral("d"), batch, QStringLiteral("y.txt")),
        sync_resume(QStringLiteral("e"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("f"), batch, QStringLiteral("x/item.txt")),
        sync_resume(QStringLiteral("h"), QStringLiteral("vault-sync:r2"), QStringLiteral("x/item.txt")),
    };
    // The row c is passed first and yet comes last in the superseded list, so the result does not
    // follow the order of the input.
    const VaultSyncAgentFailedQueueDedupeResult result = vault_sync_agent_dedupe_failed_queue_records(
        {c, a, b, d, paused, queued, orphan, other_batch}, resumes);
    // Rows that take no part appear in neither list. A caller that deletes the superseded ids
    // therefore leaves them alone.
    EXPECT_EQ(result.kept_queue_ids, QStringList({QStringLiteral("vault:b"), QStringLiteral("vault:d")}));
    EXPECT_EQ(result.superseded_queue_ids,
              QStringList({QStringLiteral("vault:a"), QStringLiteral("vault:c")}));
}

// A root with each binding filled in. It does not set enabled or paused, so it counts on the
// defaults to make it runnable.
DesktopVaultSyncRoot runnable_root(const QString &id)
{
    DesktopVaultSyncRoot root;
    root.sync_root_id = id;
    root.workspace_id = QStringLiteral("w1");
    root.vault_id = QStringLiteral("v1");
    root.scope_object_id = QStringLiteral("s1");
    // The folder is built from the id as given, spaces included, which lets a test tell by the
    // path which of two roots came back.
    root.local_path = QStringLiteral("/home/u/") + id;
    return root;
}

// Reduces roots to their ids in the given order, so that a whole schedule can be compared in one
// expectation.
QStringList ids_of(const std::vector<DesktopVaultSyncRoot> &roots)
{
    QStringList ids;
    for (const DesktopVaultSyncRoot &root : roots)
        ids.append(root.sync_root_id);
    return ids;
}

TEST(VaultSyncAgentRunnableRoots, NeedEnabledUnpausedAndBoundRoots)
{
    struct Case
    {
        const char *name;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*change)(DesktopVaultSyncRoot &);
        bool runnable;
    };
    // The first case leaves the root as built and is the control for the rest. Blank means nothing
    // but white space, a tab included, not only an empty text.
    const Case cases[] = {
        {"complete", [](DesktopVaultSyncRoot &) {}, true},
        {"no scope counts for nothing", [](DesktopVaultSyncRoot &r) { r.scope_object_id.clear(); }, true},
        {"read-only counts for nothing", [](DesktopVaultSyncRoot &r) { r.read_only = true; }, true},
        {"disabled", [](DesktopVaultSyncRoot &r) { r.enabled = false; }, false},
        {"paused", [](DesktopVaultSyncRoot &r) { r.paused = true; }, false},
        {"blank vault", [](DesktopVaultSyncRoot &r) { r.vault_id = QStringLiteral("  "); }, false},
        {"blank workspace", [](DesktopVaultSyncRoot &r) { r.workspace_id = QStringLiteral("\t"); }, false},
        {"blank id", [](DesktopVaultSyncRoot &r) { r.sync_root_id = QStringLiteral(" "); }, false},
        {"blank folder", [](DesktopVaultSyncRoot &r) { r.local_path = QStringLiteral("  "); }, false},
    };
    for (const Case &c : cases) {
        DesktopVaultSyncRoot root = runnable_root(QStringLiteral("r1"));
        c.change(root);
        EXPECT_EQ(vault_sync_root_is_runnable_for_agent(root), c.runnable) << c.name;
    }
    // A root made with defaults alone has no ids and no folder, so it cannot run.
    EXPECT_FALSE(vault_sync_root_is_runnable_for_agent(DesktopVaultSyncRoot{}));

    DesktopVaultSyncRoot paused = runnable_root(QStringLiteral("r2"));
    paused.paused = true;
    // The input holds r3 twice, once with spaces, and both r1 and R1. Ids are trimmed first and
    // then made unique with case kept, so r3 appears once, at its first place, and R1 stays a root
    // of its own.
    const std::vector<DesktopVaultSyncRoot> roots = {runnable_root(QStringLiteral(" r3 ")), paused,
                                                     runnable_root(QStringLiteral("r1")),
                                                     runnable_root(QStringLiteral("r3")),
                                                     runnable_root(QStringLiteral("R1"))};
    EXPECT_EQ(vault_sync_agent_runnable_root_ids(roots),
              QStringList({QStringLiteral("r3"), QStringLiteral("r1"), QStringLiteral("R1")}));
    EXPECT_TRUE(vault_sync_agent_runnable_root_ids({}).isEmpty());
}

// Pending roots, if a runnable one is left, are the whole schedule. Otherwise the full list of
// runnable roots is turned so that it starts just after the last one scheduled.
TEST(VaultSyncAgentScheduleRoots, PendingRootsFirstElseRotateAfterTheLastOne)
{
    DesktopVaultSyncRoot paused = runnable_root(QStringLiteral("r9"));
    paused.paused = true;
    // The paused root stands between r1 and r2, so a rotation that counted places in the
    // unfiltered list would come out wrong.
    const std::vector<DesktopVaultSyncRoot> roots = {runnable_root(QStringLiteral("r1")), paused,
                                                     runnable_root(QStringLiteral("r2")),
                                                     runnable_root(QStringLiteral("r3"))};
    struct Case
    {
        const char *name;
        QStringList pending;
        const char *last;
        QStringList order;
        // The pending ids that are left after trimming and after dropping blank, repeated, unknown
        // and not runnable ones. It is empty when the rotation was used.
        QStringList pending_after;
    };
    // For the rotation, take last "r2" in r1, r2, r3: the start is r3, then r1, and r2 comes last.
    // With last "r3" it wraps round to r1. A last id that is blank or not runnable starts at the
    // front.
    const Case cases[] = {
        {"pending ids, blank, repeated and not runnable",
         {QStringLiteral("r2"), QStringLiteral(" "), QStringLiteral("r2"), QStringLiteral("r9")}, "r1",
         {QStringLiteral("r2")}, {QStringLiteral("r2")}},
        {"pending ids keep their order and are trimmed", {QStringLiteral(" r3 "), QStringLiteral("r1")}, "",
         {QStringLiteral("r3"), QStringLiteral("r1")}, {QStringLiteral("r3"), QStringLiteral("r1")}},
        {"pending ids compare case-sensitively", {QStringLiteral("R2")}, "r2",
         {QStringLiteral("r3"), QStringLiteral("r1"), QStringLiteral("r2")}, {}},
        {"after r2", {}, "r2", {QStringLiteral("r3"), QStringLiteral("r1"), QStringLiteral("r2")}, {}},
        {"after the last root", {}, "r3", {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}, {}},
        {"after the first root, trimmed", {}, " r1 ",
         {QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r1")}, {}},
        {"a last id that is not runnable", {}, "r9",
         {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}, {}},
        {"no last id", {}, "", {QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("r3")}, {}},
        {"only stale pending ids fall back to the rotation", {QStringLiteral("r9"), QStringLiteral("gone")}, "r1",
         {QStringLiteral("r2"), QStringLiteral("r3"), QStringLiteral("r1")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The braces fill the request in order: the roots, the pending ids, the last scheduled id.
        const VaultSyncAgentScheduleRootsResult result =
            vault_sync_agent_schedule_roots({roots, c.pending, QString::fromUtf8(c.last)});
        EXPECT_EQ(ids_of(result.roots), c.order);
        EXPECT_EQ(result.pending_root_ids, c.pending_after);
    }

    // The roots come back whole, the first of two with one id.
    DesktopVaultSyncRoot twin = runnable_root(QStringLiteral("r2"));
    // Same id, other folder: the path is now the only thing that tells the two roots apart.
    twin.local_path = QStringLiteral("/elsewhere");
    // Through the pending list one id gives one root, and the first match in the input wins.
    const VaultSyncAgentScheduleRootsResult twins = vault_sync_agent_schedule_roots(
        {{runnable_root(QStringLiteral("r2")), twin}, {QStringLiteral("r2")}, QString()});
    ASSERT_EQ(twins.roots.size(), 1u);
    EXPECT_EQ(twins.roots.front().local_path, QStringLiteral("/home/u/r2"));
    EXPECT_EQ(twins.roots.front().scope_object_id, QStringLiteral("s1"));
    // The rotation does not merge equal ids, so both roots come back. The last id matches the
    // first of them, at place 0, so the turn starts at place 1 with the twin.
    const VaultSyncAgentScheduleRootsResult rotated =
        vault_sync_agent_schedule_roots({{runnable_root(QStringLiteral("r2")), twin}, {}, QStringLiteral("r2")});
    ASSERT_EQ(rotated.roots.size(), 2u);
    EXPECT_EQ(rotated.roots.front().local_path, QStringLiteral("/elsewhere"));

    // With no runnable root the pending id does not survive either, though the input does hold a
    // root of that name.
    const VaultSyncAgentScheduleRootsResult none =
        vault_sync_agent_schedule_roots({{paused}, {QStringLiteral("r9")}, QStringLiteral("r9")});
    EXPECT_TRUE(none.roots.empty());
    EXPECT_TRUE(none.pending_root_ids.isEmpty());
}

// Says which rows become a condition at all: a failed Vault row in a sync batch with a root, and
// some id to name the transfer by.
TEST(VaultSyncAgentFailedQueueCondition, OnlyFailedSyncRowsThatNameATransfer)
{
    struct Case
    {
        const char *name;
        void (*change)(DesktopTransferQueueRecord &);
        // Passes a resume record whose own id stands in when the row has none left.
        bool with_resume;
        bool condition;
    };
    // The queue id alone is enough to name the transfer, and so is a resume record alone. Only
    // when queue id, transfer id and resume id are all blank and no resume record is passed is
    // there no condition.
    const Case cases[] = {
        {"failed sync row", [](DesktopTransferQueueRecord &) {}, false, true},
        {"relay row", [](DesktopTransferQueueRecord &r) { r.product = DesktopTransferQueueProduct::relay; }, false, false},
        {"not failed", [](DesktopTransferQueueRecord &r) { r.state = DesktopTransferQueueState::paused; }, false, false},
        {"batch without a root", [](DesktopTransferQueueRecord &r) { r.batch_id = QStringLiteral("vault-sync: "); }, false, false},
        {"capital prefix", [](DesktopTransferQueueRecord &r) { r.batch_id = QStringLiteral("VAULT-SYNC:r1"); }, false, false},
        {"no ids and no resume record",
         [](DesktopTransferQueueRecord &r) {
             r.queue_id = QStringLiteral(" ");
             r.transfer_id.clear();
             r.resume_id = QStringLiteral(" ");
         },
         false, false},
        {"no ids but a resume record",
         [](DesktopTransferQueueRecord &r) {
             r.queue_id.clear();
             r.transfer_id.clear();
             r.resume_id.clear();
         },
         true, true},
        {"a queue id alone",
         [](DesktopTransferQueueRecord &r) {
             r.transfer_id.clear();
             r.resume_id.clear();
         },
         false, true},
    };
    for (const Case &c : cases) {
        DesktopTransferQueueRecord record =
            sync_record(QStringLiteral("vault:t1"), QStringLiteral(" vault-sync: r1 "), DesktopTransferQueueState::failed);
        c.change(record);
        // The id " t9 " differs from the row's "t1", so the expectation below shows that the
        // resume record's id is taken first, and trimmed.
        const DesktopVaultResumeRecord resume =
            sync_resume(QStringLiteral(" t9 "), QStringLiteral("vault-sync:r1"), QStringLiteral("a/b.txt"));
        const std::optional<DesktopVaultSyncCondition> condition =
            vault_sync_agent_failed_queue_condition(record, c.with_resume ? &resume : nullptr, 100);
        EXPECT_EQ(condition.has_value(), c.condition) << c.name;
        // The condition is tested first, so a case that gives none does not read an empty
        // optional.
        if (condition && c.with_resume) {
            EXPECT_EQ(condition->transfer_id, QStringLiteral("t9")) << c.name;
        }
    }
}

// With a null resume record the fields come from the queue row, trimmed, and what the row does not
// know, such as the vault and the paths, stays empty.
TEST(VaultSyncAgentFailedQueueCondition, WithoutAResumeRecordTheRowSpeaksForItself)
{
    DesktopTransferQueueRecord record =
        sync_record(QStringLiteral(" vault:t1 "), QStringLiteral("vault-sync:r1"), DesktopTransferQueueState::failed);
    record.direction = DesktopTransferQueueDirection::download;
    record.workspace_id = QStringLiteral(" w1 ");
    // The row also has a transfer id, ":t1 ", cut out of the spaced queue id. The result is "r-7",
    // so the resume id goes before the transfer id.
    record.resume_id = QStringLiteral(" r-7 ");
    record.display_name = QStringLiteral("  Report.pdf ");
    // A creation time of 0 counts as not known and is replaced by the time passed in, 1000. The
    // update time 55 is known and kept, although it is then earlier than the creation time.
    record.created_at = 0;
    record.updated_at = 55;
    const std::optional<DesktopVaultSyncCondition> condition =
        vault_sync_agent_failed_queue_condition(record, nullptr, 1000);
    ASSERT_TRUE(condition.has_value());
    EXPECT_EQ(condition->sync_root_id, QStringLiteral("r1"));
    EXPECT_EQ(condition->workspace_id, QStringLiteral("w1"));
    EXPECT_TRUE(condition->vault_id.isEmpty());
    EXPECT_EQ(condition->severity, QStringLiteral("failure"));
    EXPECT_EQ(condition->category, QStringLiteral("transfer"));
    EXPECT_EQ(condition->reason, QStringLiteral("transfer-failed"));
    EXPECT_EQ(condition->queue_id, QStringLiteral("vault:t1"));
    EXPECT_EQ(condition->transfer_id, QStringLiteral("r-7"));
    EXPECT_EQ(condition->message, QStringLiteral("Vault Sync download failed."));
    EXPECT_EQ(condition->display_name, QStringLiteral("Report.pdf"));
    EXPECT_TRUE(condition->relative_path.isEmpty());
    EXPECT_TRUE(condition->local_relative_path.isEmpty());
    EXPECT_TRUE(condition->local_path.isEmpty());
    EXPECT_TRUE(condition->object_fingerprint.isEmpty());
    EXPECT_EQ(condition->created_at, 1000);
    EXPECT_EQ(condition->updated_at, 55);
    EXPECT_EQ(condition->resolved_at, 0);
    // The id is 64 characters long and must equal what the shared id function gives for the
    // finished condition, so other code can work it out again from the stored fields.
    EXPECT_EQ(condition->condition_id.size(), 64);
    EXPECT_EQ(condition->condition_id, desktop_vault_sync_condition_id(*condition));

    // A message on the row replaces the general text, trimmed. When it is cleared the general text
    // returns and names the direction, now upload.
    record.safe_error_message = QStringLiteral("  The vault is full.  ");
    record.direction = DesktopTransferQueueDirection::upload;
    EXPECT_EQ(vault_sync_agent_failed_queue_condition(record, nullptr, 1000)->message,
              QStringLiteral("The vault is full."));
    record.safe_error_message.clear();
    EXPECT_EQ(vault_sync_agent_failed_queue_condition(record, nullptr, 1000)->message,
              QStringLiteral("Vault Sync upload failed."));

    // No time given: now.
    record.updated_at = 0;
    // The clock is read on both sides of the call, so the check holds even if a second passes in
    // between. Both times of the condition must come from one value.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const std::optional<DesktopVaultSyncCondition> now = vault_sync_agent_failed_queue_condition(record, nullptr, 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(now.has_value());
    EXPECT_GE(now->created_at, before);
    EXPECT_LE(now->created_at, after);
    EXPECT_EQ(now->updated_at, now->created_at);
}

// Where both records know a field the resume record wins, and the row fills in only what is blank
// there. The values differ on purpose, so that each expectation shows its source.
TEST(VaultSyncAgentFailedQueueCondition, TheResumeRecordGivesPathsNameAndVault)
{
    DesktopTransferQueueRecord record =
        sync_record(QStringLiteral("vault:t1"), QStringLiteral("vault-sync:r1"), DesktopTransferQueueState::failed);
    record.workspace_id = QStringLiteral("queue-workspace");
    record.display_name = QStringLiteral("queue name");
    record.direction = DesktopTransferQueueDirection::upload;
    record.created_at = 10;
    record.updated_at = 20;
    DesktopVaultResumeRecord resume =
        sync_resume(QStringLiteral("t1"), QStringLiteral("vault-sync:r1"), QStringLiteral(" ./Docs//Q3.xlsx "));
    // The row says upload and the resume record download; the message expected below names
    // download.
    resume.direction = vault::VaultTransferDirection::download;
    resume.workspace_id = QStringLiteral(" w2 ");
    resume.vault_id = QStringLiteral(" v2 ");
    // The leading space stays: a local path is passed on as it is, since a space can be a real
    // part of a file name.
    resume.local_path = QStringLiteral(" /home/u/Sync/Docs/Q3.xlsx");
    resume.display_name = QStringLiteral("  ");

    std::optional<DesktopVaultSyncCondition> condition = vault_sync_agent_failed_queue_condition(record, &resume, 99);
    ASSERT_TRUE(condition.has_value());
    EXPECT_EQ(condition->workspace_id, QStringLiteral("w2"));
    EXPECT_EQ(condition->vault_id, QStringLiteral("v2"));
    EXPECT_EQ(condition->relative_path, QStringLiteral("Docs/Q3.xlsx"));
    // No local relative path was set, so the cleaned Vault path stands in. Unlike the supersession
    // key, it keeps its upper-case letters.
    EXPECT_EQ(condition->local_relative_path, QStringLiteral("Docs/Q3.xlsx"));
    EXPECT_EQ(condition->local_path, QStringLiteral(" /home/u/Sync/Docs/Q3.xlsx"));
    // A blank name on the resume record falls back to the row's.
    EXPECT_EQ(condition->display_name, QStringLiteral("queue name"));
    EXPECT_EQ(condition->message, QStringLiteral("Vault Sync download failed."));
    // The times come from the row, 10 and 20, so the 99 passed as the current time is not used.
    EXPECT_EQ(condition->created_at, 10);
    EXPECT_EQ(condition->updated_at, 20);

    // The id leaves out paths and the name, so the same failure keeps one id.
    const QString id = condition->condition_id;
    DesktopVaultSyncCondition bare = *condition;
    bare.relative_path.clear();
    bare.local_relative_path.clear();
    bare.local_path.clear();
    bare.display_name.clear();
    // Cleared as well, to show that the id does not depend on an id already stored in the
    // condition.
    bare.condition_id.clear();
    EXPECT_EQ(id, desktop_vault_sync_condition_id(bare));
    // Both paths and the shown name change while root, transfer and reason stay, so the id must
    // stay too. The local relative path now has a value of its own and is no longer copied from
    // the Vault path.
    resume.relative_path = QStringLiteral("Other/path.txt");
    resume.local_relative_path = QStringLiteral("Local/Other.txt");
    resume.display_name = QStringLiteral(" Shown ");
    condition = vault_sync_agent_failed_queue_condition(record, &resume, 99);
    EXPECT_EQ(condition->condition_id, id);
    EXPECT_EQ(condition->local_relative_path, QStringLiteral("Local/Other.txt"));
    EXPECT_EQ(condition->display_name, QStringLiteral("Shown"));

    // With no name anywhere, the file name of the vault path.
    resume.display_name.clear();
    // With both names blank the name is cut from the Vault path "Other/path.txt". The local path
    // would have given "Other.txt", so the result tells which one is used.
    record.display_name = QStringLiteral(" ");
    EXPECT_EQ(vault_sync_agent_failed_queue_condition(record, &resume, 99)->display_name, QStringLiteral("path.txt"));
}

} // namespace vault_sync_agent_bootstrap_test
