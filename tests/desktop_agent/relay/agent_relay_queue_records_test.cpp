/*
 * Pins down what upsert_relay_queue_record does to a relay queue row. Each test builds a
 * RelayRuntimeHarness, upserts rows, then compares three views: the rows in memory, the rows in
 * the SQLite store, and the change and removal notices the harness collected. The second argument
 * asks for the row to be saved as well as kept in memory, and the third lets a completion land on
 * a bundle that is being stopped. Several tests open a second connection to the same database file
 * to play a rival writer, and the last one compares the incrementally kept indexes with a full
 * rebuild.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"

#include <gtest/gtest.h>

#include "core/desktop_diagnostics.h"
#include "core/logger.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

namespace agent_relay_queue_records_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::RelayRuntimeHarness;
using QueueState = DesktopTransferQueueState;
using Direction = DesktopTransferQueueDirection;

// Times, transfer id and resume id stay unset, so a test fills in just the fields its rule depends
// on. With the default payload the row is a plain one, to which the bundle stop rules don't apply.
DesktopTransferQueueRecord record(const QString &queue_id, QueueState state = QueueState::queued,
    const QJsonObject &payload = {}, Direction direction = Direction::send)
{
    DesktopTransferQueueRecord r;
    r.queue_id = queue_id;
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.state = state;
    r.workspace_id = QStringLiteral("private");
    r.payload_json = compact_json(payload);
    return r;
}

// This flag in the payload is what sets a bundle row apart: a completed row with it refuses to be
// queued again, while a completed row without it accepts that.
const QJsonObject kBundle{{QStringLiteral("bundle"), true}};
// A stop that is still under way lives in the payload, not in the state, so the row can be running
// or retrying and still count as stopping.
const QJsonObject kBundleCancelPending{
    {QStringLiteral("bundle"), true}, {QStringLiteral("bundle_cancel_pending"), true}};

// The rules decide between the row in memory and the one being written. Both carry the same queue
// id, except in the blank id case, which starts from an empty queue.
TEST(AgentRelayQueueRecords, StoppedBundlesAndQueueIdsTable)
{
    struct Case
    {
        const char *name;
        // No value means that the queue is empty before the write.
        std::optional<DesktopTransferQueueRecord> existing;
        DesktopTransferQueueRecord written;
        bool allow_stopped_completion;
        // The expected return value. It also selects the checks: an accepted write is published
        // once, a refused one leaves no trace.
        bool accepted;
    };
    const QString id = QStringLiteral("relay:send:b");
    // Example: over a running row with the cancel marker, a completed row is refused with the flag
    // off and taken with it on, while a retrying row that still carries the marker passes without
    // the flag. Over a completed bundle a cancel is taken but a queued row is not.
    const Case cases[] = {
        {"blank id without resume id", std::nullopt, record(QStringLiteral("  ")), false, false},
        {"completed bundle not reopened", record(id, QueueState::completed, kBundle),
            record(id, QueueState::queued, kBundle), false, false},
        {"cancel lands over a completed bundle", record(id, QueueState::completed, kBundle),
            record(id, QueueState::cancelled, kBundle), false, true},
        {"completion over a stopping bundle needs the flag",
            record(id, QueueState::running, kBundleCancelPending),
            record(id, QueueState::completed, kBundle), false, false},
        {"completion over a stopping bundle with the flag",
            record(id, QueueState::running, kBundleCancelPending),
            record(id, QueueState::completed, kBundle), true, true},
        {"stopped over stopped of the same completion",
            record(id, QueueState::running, kBundleCancelPending),
            record(id, QueueState::retrying, kBundleCancelPending), false, true},
        {"nothing written over a cancelled bundle unless cancelled",
            record(id, QueueState::cancelled, kBundle),
            record(id, QueueState::completed, kBundle), false, false},
        {"plain records are never stopped", record(id, QueueState::completed),
            record(id, QueueState::queued), false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RelayRuntimeHarness h;
        auto &impl = h.impl();
        if (c.existing) {
            // Seeded in memory alone, since the stop rules are tested here without any stored row
            // taking part.
            ASSERT_TRUE(impl.upsert_relay_queue_record(*c.existing, false, false));
        }
        const auto before = h.service->queue_records();
        // Seeding publishes a change too, so it has to be forgotten before the counts below mean
        // anything.
        h.forget_notifications();
        EXPECT_EQ(impl.upsert_relay_queue_record(c.written, false, c.allow_stopped_completion), c.accepted);
        if (c.accepted) {
            ASSERT_EQ(h.changed.size(), 1u);
            // There is one row at this point, as an accepted write replaces the seeded row with
            // the same id; back() is therefore the row just written.
            EXPECT_EQ(h.service->queue_records().back().state, c.written.state);
        } else {
            // A refusal is silent: listeners must not hear of a state the queue did not take.
            EXPECT_TRUE(h.changed.empty());
            ASSERT_EQ(h.service->queue_records().size(), before.size());
            // The blank id case has no earlier row, and front() on an empty list would be
            // undefined.
            if (!before.empty()) {
                EXPECT_EQ(h.service->queue_records().front().state, before.front().state);
            }
        }
    }
}

// With no queue id given, the upsert builds one from the direction and the trimmed resume id: "
// srv-1 " on a receive becomes "relay:receive:srv-1". Memory and store must agree on that id.
TEST(AgentRelayQueueRecords, ReceiveRecordTakesItsQueueIdFromTheResumeId)
{
    RelayRuntimeHarness h;
    DesktopTransferQueueRecord r = record(QString(), QueueState::queued, {}, Direction::receive);
    r.resume_id = QStringLiteral("  srv-1 ");
    r.product = DesktopTransferQueueProduct::vault; // every record here is a relay record
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(r, true, false));
    const auto stored = h.store.transfer_queue_record(QStringLiteral("relay:receive:srv-1"));
    // The optional has to hold a row before the next line dereferences it.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->product, DesktopTransferQueueProduct::relay);
    EXPECT_EQ(h.service->queue_records().front().queue_id, QStringLiteral("relay:receive:srv-1"));
}

// A row that differs from memory in its update time alone counts as equal. The upsert still
// answers true, because the queue already holds what the caller wanted.
TEST(AgentRelayQueueRecords, EqualRecordIsNeitherSavedNorPublished)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    DesktopTransferQueueRecord r = record(QStringLiteral("relay:send:e"));
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, true, false));
    const qint64 created = h.service->queue_records().front().created_at;
    EXPECT_EQ(created, h.clock->wall.load()); // a new record without creation time gets now
    // Deleting the stored row behind the runtime's back makes a needless save visible: if the next
    // upsert wrote anything, the row would be back in the store.
    ASSERT_TRUE(h.store.remove_transfer_queue_record(r.queue_id));
    h.forget_notifications();

    // The clock moves on because r still has no creation time. An upsert that stamped the row
    // again would show a value 100 higher than the one remembered above.
    h.clock->wall += 100;
    // Differs from the time in memory but is no change in content, so the saving upsert below must
    // ignore it.
    r.updated_at = 42;
    EXPECT_TRUE(impl.upsert_relay_queue_record(r, true, false));
    EXPECT_TRUE(h.changed.empty());
    EXPECT_FALSE(h.store.transfer_queue_record(r.queue_id)); // nothing saved
    EXPECT_EQ(h.service->queue_records().front().created_at, created); // the old one is kept

    // Without a save the caller's update time does reach memory, here 42, but it is still not
    // worth a notice.
    EXPECT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    EXPECT_EQ(h.service->queue_records().front().updated_at, 42);
    EXPECT_TRUE(h.changed.empty());
}

// Once the user's activity list has dropped a row, later writes for the same transfer must not
// bring it back. A new transfer id under the same queue id counts as a new admission and shows
// again.
TEST(AgentRelayQueueRecords, ClearedActivitySurvivesOnlyTheSameAdmission)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    DesktopTransferQueueRecord r = record(QStringLiteral("relay:send:c"), QueueState::completed);
    r.transfer_id = QStringLiteral("t1");
    r.activity_cleared = true;
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    // The incoming row says "not cleared", yet the flag in memory must win while the transfer id
    // is still t1.
    r.activity_cleared = false;
    // A new name makes this a real change, so the flag is shown to be carried into a replaced row
    // and not merely left over from a skipped write.
    r.display_name = QStringLiteral("renamed");
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    EXPECT_TRUE(h.service->queue_records().front().activity_cleared);
    // Same queue id, but t1 becomes t2: now the incoming false is taken.
    r.transfer_id = QStringLiteral("t2");
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    EXPECT_FALSE(h.service->queue_records().front().activity_cleared);
}

// When a cloud-backed row moves to another transfer id, the earlier id goes into
// retired_transfer_ids and leaves the lookup by transfer, so that lookup can't lead from the ended
// transfer to the row.
TEST(AgentRelayQueueRecords, CloudBackedRecordRetiresItsOldTransfer)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    const QJsonObject cloud{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")}};
    DesktopTransferQueueRecord r = record(QStringLiteral("relay:send:cl"), QueueState::running, cloud);
    r.transfer_id = QStringLiteral("old");
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    // The queue id stays the same, so this replaces the row instead of adding a second one.
    r.transfer_id = QStringLiteral("new");
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
    EXPECT_TRUE(impl.retired_transfer_ids.contains(QStringLiteral("old")));
    EXPECT_EQ(impl.state.relay_queue_ids_by_transfer.value(QStringLiteral("new")), r.queue_id);
    EXPECT_FALSE(impl.state.relay_queue_ids_by_transfer.contains(QStringLiteral("old")));
}

// Two rows that turn out to mean the same transfer are merged: the running row's contents survive
// under the canonical id "relay:send:srv-9", and its admission id disappears from memory, store
// and index.
TEST(AgentRelayQueueRecords, DedupeDeletesTheDroppedRowsAndPublishesTheirRemoval)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    // Admitted under its own id; once the service names it, the resumable id takes over.
    DesktopTransferQueueRecord admitted = record(QStringLiteral("admission-id"), QueueState::running);
    admitted.transfer_id = QStringLiteral("t-9");
    ASSERT_TRUE(impl.upsert_relay_queue_record(admitted, true, false));
    // The row must be in the store first, otherwise its absence at the end would prove nothing.
    ASSERT_TRUE(h.store.transfer_queue_record(admitted.queue_id));
    DesktopTransferQueueRecord other = record(QStringLiteral("relay:send:srv-9"), QueueState::queued);
    other.resume_id = QStringLiteral("srv-9");
    ASSERT_TRUE(impl.upsert_relay_queue_record(other, true, false));
    h.forget_notifications();

    // The resume id gives the admitted row the canonical id that the other row already holds,
    // which forces the merge.
    admitted.resume_id = QStringLiteral("srv-9");
    EXPECT_TRUE(impl.upsert_relay_queue_record(admitted, true, false));

    ASSERT_EQ(h.service->queue_records().size(), 1u);
    const DesktopTransferQueueRecord &kept = h.service->queue_records().front();
    EXPECT_EQ(kept.queue_id, QStringLiteral("relay:send:srv-9"));
    EXPECT_EQ(kept.transfer_id, QStringLiteral("t-9")); // the running one wins
    // Only the admission id is reported as removed. The canonical id lives on with new contents,
    // so a removal notice for it would make listeners drop a live row.
    EXPECT_EQ(h.removed, QStringList{QStringLiteral("admission-id")});
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("admission-id")));
    // A row with this id was stored before the merge, so its presence is not enough. The transfer
    // id t-9 shows that it was overwritten with the winner.
    const auto stored = h.store.transfer_queue_record(QStringLiteral("relay:send:srv-9"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transfer_id, QStringLiteral("t-9"));
    EXPECT_EQ(impl.state.relay_send_order, QStringList{kept.queue_id});
    // Listeners get a single change for the merge, already under the id that stays.
    ASSERT_EQ(h.changed.size(), 1u);
    EXPECT_EQ(h.changed.back().queue_id, kept.queue_id);
}

// The database notes the secrets of a row the de-duplication drops or replaces as free, but
// the maintenance queue only looks when a removal is asked for: the de-duplication asks, once
// the rows are stored, for what no kept row names.
TEST(AgentRelayQueueRecords, ADeduplicationAsksForTheSecretsOnlyItsDroppedRowsHeld)
{
    // Only a string that two receive rows share; a common destination is what makes them
    // duplicates. The test itself creates no file there.
    const QString output = QDir::tempPath() + QStringLiteral("/vf-dedupe/out.bin");
    const auto with_ref = [](DesktopTransferQueueRecord r, const QString &secret_ref) {
        r.secret_ref = secret_ref;
        return r;
    };
    const auto receive = [&](const QString &queue_id, QueueState state, const QString &secret_ref) {
        return with_ref(record(queue_id, state, {{QStringLiteral("output_path"), output}},
                            Direction::receive),
            secret_ref);
    };
    // A send row names two secrets, one in secret_ref and one inside the payload. Both must be
    // handed over when the row is dropped. The fixed resume id makes the rows built here
    // duplicates of each other.
    const auto send = [&](const QString &queue_id, QueueState state, const QString &secret_ref,
                          const QString &link_ref) {
        DesktopTransferQueueRecord r = with_ref(
            record(queue_id, state, {{QStringLiteral("single_link_secret_ref"), link_ref}}),
            secret_ref);
        r.resume_id = QStringLiteral("srv-a");
        return r;
    };
    // Running under an admission id with resume id srv-a, this row moves to "relay:send:srv-a" and
    // pushes out the failed row stored there.
    DesktopTransferQueueRecord replacing = send(QStringLiteral("admission-b"), QueueState::running,
        QStringLiteral("vf_relay_dero_zaru_auth:b"), QStringLiteral("vf_relay_single_link:b"));
    replacing.transfer_id = QStringLiteral("t-b");
    // No other row is involved here: the row merely changes its id to its resumable one. Its
    // secret is still in use and must not be handed over.
    DesktopTransferQueueRecord moving
        = with_ref(record(QStringLiteral("admission-c"), QueueState::queued),
            QStringLiteral("vf_relay_dero_zaru_auth:c"));
    moving.resume_id = QStringLiteral("srv-c");

    struct Case
    {
        const char *name;
        std::vector<DesktopTransferQueueRecord> rows;
        // The expected calls joined with commas, each as reason, reference and whether the store
        // still found it in use. An empty text means that nothing was asked.
        const char *asked;
        const char *kept_ref;
    };
    const Case cases[] = {
        {"a failed receive for the same destination",
            {receive(QStringLiteral("relay:receive:first"), QueueState::failed,
                 QStringLiteral("vf_relay_download_link:first")),
                receive(QStringLiteral("relay:receive:second"), QueueState::queued,
                    QStringLiteral("vf_relay_download_link:second"))},
            "relay-queue-dedupe-cleanup vf_relay_download_link:first free",
            "vf_relay_download_link:second"},
        {"a failed send replaced under its resume id",
            {send(QStringLiteral("relay:send:srv-a"), QueueState::failed,
                 QStringLiteral("vf_relay_dero_zaru_auth:a"),
                 QStringLiteral("vf_relay_single_link:a")),
                replacing},
            "relay-queue-dedupe-cleanup vf_relay_dero_zaru_auth:a free,"
            "relay-queue-dedupe-cleanup vf_relay_single_link:a free",
            "vf_relay_single_link:b"},
        {"a row moved to its resumable id", {moving}, "", "vf_relay_dero_zaru_auth:c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList asked;
        RelayRuntimeHarness::Service::Dependencies dependencies;
        // The callback needs the harness's store, but the harness is built from the callback. The
        // pointer is set right after construction, so no clean-up may be asked for before that.
        RelayRuntimeHarness *harness = nullptr;
        // Whether a reference is in use is looked up during the call itself. "free" therefore also
        // proves that the merged rows were stored before the request went out.
        dependencies.clean_up_secrets = [&](QList<QString> refs, const QString &reason) {
            for (const QString &ref : std::as_const(refs)) {
                // What the maintenance queue would find when it looks.
                bool live = true;
                // live starts as true, so a lookup that leaves it untouched reads as "live" and
                // fails the comparison.
                EXPECT_TRUE(harness->store.secure_store_ref_is_live(ref, &live));
                const QString found = live ? QStringLiteral("live") : QStringLiteral("free");
                asked.append(QStringLiteral("%1 %2 %3").arg(reason, ref, found));
            }
        };
        // Declared after the locals that the callback captures, so it is destroyed while they
        // still exist.
        RelayRuntimeHarness h(std::move(dependencies));
        harness = &h;
        // Rows arrive one by one. In the first two cases the second row triggers the merge, in the
        // last case the single row does.
        for (const DesktopTransferQueueRecord &row : c.rows)
            ASSERT_TRUE(h.impl().upsert_relay_queue_record(row, true, false));

        ASSERT_EQ(h.service->queue_records().size(), 1u);
        EXPECT_EQ(asked.join(u',').toStdString(), c.asked);
        // Starts as false, the opposite of the callback's default, so a lookup that sets nothing
        // can't pass for a live secret.
        bool live = false;
        ASSERT_TRUE(h.store.secure_store_ref_is_live(QString::fromLatin1(c.kept_ref), &live));
        EXPECT_TRUE(live);
    }
}

// A save goes through only if the stored row is still the one memory knew. If another writer was
// faster, its row replaces the one in memory, the caller's edit is dropped and the upsert answers
// false.
TEST(AgentRelayQueueRecords, LostCompareAndSaveAdoptsTheStoredRow)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    DesktopTransferQueueRecord r = record(QStringLiteral("relay:send:bundle"), QueueState::running, kBundle);
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, true, false));

    // Another writer (the transfer-queue service on its own connection) pauses the row.
    SqliteDesktopStateStore other(h.store.database_path());
    ASSERT_TRUE(other.open());
    DesktopTransferQueueRecord theirs = *other.transfer_queue_record(r.queue_id);
    theirs.state = QueueState::paused;
    theirs.user_paused = true;
    ASSERT_TRUE(other.save_transfer_queue_record(theirs));
    h.forget_notifications();

    // Built from memory, which still says running; the rival's pause is known only to the file.
    DesktopTransferQueueRecord ours = h.service->queue_records().front();
    // A real edit, so that a save is attempted and the compare has something to refuse.
    ours.safe_error_message = QStringLiteral("progress");
    EXPECT_FALSE(impl.upsert_relay_queue_record(ours, true, false));
    const DesktopTransferQueueRecord &memory = h.service->queue_records().front();
    EXPECT_EQ(memory.state, QueueState::paused);
    EXPECT_TRUE(memory.user_paused);
    // The stored row is adopted whole. The edit is not merged into it, so a caller has to apply it
    // again to the new row.
    EXPECT_TRUE(memory.safe_error_message.isEmpty());
    ASSERT_EQ(h.changed.size(), 1u); // the adopted row, not ours
    EXPECT_EQ(h.changed.front().state, QueueState::paused);
    EXPECT_EQ(other.transfer_queue_record(r.queue_id)->state, QueueState::paused);

    // Without a rival the same write lands in the file.
    ours = memory;
    // Starting from the adopted row, the same edit now passes the compare, because memory and file
    // agree again.
    ours.safe_error_message = QStringLiteral("progress");
    EXPECT_TRUE(impl.upsert_relay_queue_record(ours, true, false));
    EXPECT_EQ(other.transfer_queue_record(r.queue_id)->safe_error_message, QStringLiteral("progress"));
}

// The reduction writes a cloud file's row every 250 ms while a lane saves checkpoints into it:
// only a real change is written, and memory keeps the stored row's time so later compares hold.
TEST(AgentRelayQueueRecords, ACloudFileRowIsWrittenOnlyWhenSomethingChanged)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    // A round start time keeps the later times easy to follow: the lane saves at +5 and the passes
    // run at +10, +20, +30 and +40.
    h.clock->wall = 1'800'000'000;
    const QJsonObject cloud{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                            {QStringLiteral("cloud"), QJsonObject{{QStringLiteral("next_committed_segment"), 1}}}};
    ASSERT_TRUE(impl.upsert_relay_queue_record(record(QStringLiteral("relay:cloud:t:f"), QueueState::running, cloud),
                                               true, false));
    // Reads the store afresh on each call, so writes made over the lane's connection are seen.
    const auto stored = [&] { return *h.store.transfer_queue_record(QStringLiteral("relay:cloud:t:f")); };
    ASSERT_EQ(stored().updated_at, 1'800'000'000);

    // A lane saves a newer checkpoint on its own connection.
    SqliteDesktopStateStore lane(h.store.database_path());
    ASSERT_TRUE(lane.open());
    DesktopTransferQueueRecord advanced = stored();
    QJsonObject payload = json_object_from_compact(advanced.payload_json);
    payload.insert(QStringLiteral("cloud"), QJsonObject{{QStringLiteral("next_committed_segment"), 2}});
    advanced.payload_json = compact_json(payload);
    // Newer than the time in memory, which is how memory comes to lag behind the file for the
    // first pass.
    advanced.updated_at = 1'800'000'005;
    ASSERT_TRUE(lane.save_transfer_queue_record(advanced));

    struct Pass
    {
        const char *name;
        qint64 now;
        QString message;
        bool written;
    };
    // The passes share one harness and build on each other. At +10 memory takes over segment 2 and
    // the time +5 without writing; at +20 nothing changes; at +30 the new message is written and
    // the row's time becomes +30; at +40 the same message leaves it there.
    const Pass passes[] = {
        {"memory behind the lane takes its checkpoint", 1'800'000'010, {}, false},
        {"nothing new", 1'800'000'020, {}, false},
        {"a new message", 1'800'000'030, QStringLiteral("Cloud transfer is reconnecting."), true},
        {"the same message again", 1'800'000'040, QStringLiteral("Cloud transfer is reconnecting."), false},
    };
    qint64 stored_at = advanced.updated_at;
    for (const Pass &pass : passes) {
        h.clock->wall = pass.now;
        h.forget_notifications();
        // In the first pass this copy still names segment 1. Writing it as it is would set the
        // lane's checkpoint back.
        DesktopTransferQueueRecord ours = h.service->queue_records().front();
        ours.safe_error_message = pass.message;
        // The answer is true even in the pass where the lane was ahead: a newer checkpoint is
        // absorbed, unlike the rival pause in the previous test, which makes the upsert fail.
        EXPECT_TRUE(impl.upsert_relay_queue_record(ours, true, false)) << pass.name;
        if (pass.written)
            stored_at = pass.now;
        const DesktopTransferQueueRecord row = stored();
        EXPECT_EQ(row.updated_at, stored_at) << pass.name;
        EXPECT_EQ(row.safe_error_message, pass.message) << pass.name;
        // The lane's payload must survive each pass, including the one that writes a message.
        EXPECT_EQ(row.payload_json, advanced.payload_json) << pass.name;
        // Memory is the stored row, time included.
        const DesktopTransferQueueRecord &memory = h.service->queue_records().front();
        EXPECT_EQ(memory.updated_at, row.updated_at) << pass.name;
        EXPECT_EQ(memory.payload_json, row.payload_json) << pass.name;
    }
}

// A store that is not open costs durability only: the row is accepted, kept in memory and
// announced as usual.
TEST(AgentRelayQueueRecords, ClosedDatabaseStillUpdatesMemoryAndPublishes)
{
    RelayRuntimeHarness h;
    // Only the session's flag changes. The store object can still be queried below to show that no
    // row reached it.
    h.session.state_store_open = false;
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(record(QStringLiteral("relay:send:m")), true, false));
    EXPECT_EQ(h.changed.size(), 1u);
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("relay:send:m")));
}

// A save refused by the database must not undo an upsert that the queue has accepted. Memory and
// listeners get the row, and the failure shows up in the log, without the plain queue id.
TEST(AgentRelayQueueRecords, FailedSaveOfAnAcceptedUpsertIsLoggedAndStillAnswersTrue)
{
    QTemporaryDir logs;
    ASSERT_TRUE(logs.isValid());
    ::Logger::Init("queue", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    const QString queue_id = QStringLiteral("relay:send:refused");
    {
        // The harness lives in its own block so that it is gone before the logger is reset and the
        // files are read.
        RelayRuntimeHarness h;
        // A second connection makes the file refuse every queue row.
        const QString connection = QUuid::createUuid().toString(QUuid::Id128);
        {
            // Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is removed, hence
            // the inner block around both and the removal after it. The random name avoids a clash
            // with other connections.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(h.store.database_path());
            ASSERT_TRUE(db.open());
            QSqlQuery query(db);
            // Both events are covered, so the save is refused whichever of the two statements it
            // ends up running.
            for (const char *event : {"insert", "update"}) {
                // Triggers are part of the database file, so they also act on the harness's own
                // connection after this one closes. Their message is the text looked for in the
                // log.
                ASSERT_TRUE(query.exec(QStringLiteral(
                    "create trigger refuse_queue_%1 before %1 on transfer_queue "
                    "begin select raise(abort, 'refused by the test'); end")
                                           .arg(QLatin1String(event))))
                    << query.lastError().text().toStdString();
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(connection);

        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record(queue_id), true, false));
        ASSERT_NE(h.impl().relay_queue_record_by_id(queue_id), nullptr);
        ASSERT_EQ(h.changed.size(), 1u);
        EXPECT_EQ(h.changed.front().queue_id, queue_id);
        EXPECT_FALSE(h.store.transfer_queue_record(queue_id));
    }
    ::Logger::ResetForTesting();

    QString text;
    // The files are joined, so the check does not depend on how the logger names or splits them.
    for (const QString &name : QDir(logs.path()).entryList(QDir::Files)) {
        QFile file(QDir(logs.path()).filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    EXPECT_TRUE(text.contains(QStringLiteral("desktop_agent relay queue_save_failed queue_fp=%1")
                                  .arg(diagnostic_fingerprint(queue_id))))
        << text.toStdString();
    // The database's own error text has to reach the log, or the line would not tell why the save
    // failed.
    EXPECT_TRUE(text.contains(QStringLiteral("refused by the test")));
    EXPECT_FALSE(text.contains(queue_id)); // only its fingerprint
}

// The indexes are updated step by step as rows come, move and merge. Rebuilding them from the bare
// rows after each upsert catches the first step where the two ways disagree.
TEST(AgentRelayQueueRecords, RandomUpsertsKeepIndexesEqualToAFullRebuild)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    // A fixed seed repeats the same sequence on each run, so the step number in a failure is
    // enough to reproduce it.
    QRandomGenerator random(20261217);
    for (int step = 0; step < 400; ++step) {
        // With 400 steps over 12 ids, rows are bound to be written again, often with another state
        // or direction.
        DesktopTransferQueueRecord r
            = record(QStringLiteral("relay:q%1").arg(random.bounded(12)), QueueState(random.bounded(7)), {},
                random.bounded(2) == 0 ? Direction::send : Direction::receive);
        // About two rows in three get a transfer id and one in three a resume id, each out of
        // eight. Twelve queue ids share them, so several rows can claim the same one.
        if (random.bounded(3) != 0)
            r.transfer_id = QStringLiteral("t%1").arg(random.bounded(8));
        if (random.bounded(3) == 0)
            r.resume_id = QStringLiteral("r%1").arg(random.bounded(8));
        // The result is ignored on purpose: the indexes must hold after a refused or merged write
        // just as after a plain one.
        impl.upsert_relay_queue_record(r, random.bounded(2) == 0, false);

        AgentRelayState rebuilt;
        rebuilt.relay_queue_records = impl.state.relay_queue_records;
        rebuild_relay_queue_indexes(rebuilt);
        ASSERT_EQ(impl.state.relay_send_order, rebuilt.relay_send_order) << step;
        ASSERT_EQ(impl.state.relay_queue_ids_by_transfer, rebuilt.relay_queue_ids_by_transfer) << step;
        ASSERT_EQ(impl.state.relay_queue_ids_by_resume_key, rebuilt.relay_queue_ids_by_resume_key) << step;
        // Despite its name, relay_send_order has as many entries as there are rows, receives
        // included.
        ASSERT_EQ(impl.state.relay_send_order.size(), qsizetype(impl.state.relay_queue_records.size()));
    }
}

} // namespace agent_relay_queue_records_test
