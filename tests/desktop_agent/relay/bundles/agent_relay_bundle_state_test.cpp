/*
 * Tests how a relay bundle, one queue record that carries several child transfers, behaves when it
 * is cancelled, paused, resumed, updated or cleaned up. Small builders turn a list of child sizes
 * and states into a safe state, embed it as JSON in a queue record's payload, and read it back
 * after a Worker function has returned a changed record. The store tests run against a real SQLite
 * file in a temporary folder, and one of them uses a statement trace to slip a second connection's
 * write between a read and the save that follows it. The staging tests build real files and check
 * what the cleanup deletes and what it refuses to touch.
 */
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/relay/desktop_agent_relay_worker_service.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_relay/receive/relay_directory_destination.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <functional>

namespace agent_relay_bundle_state_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using relay::RelayBundleChildSafeState;
using relay::RelayBundleSafeState;
using relay::RelayTransferState;
using QueueState = DesktopTransferQueueState;
using Worker = AgentRelayWorkerService;

// Short names for the states keep the case tables below readable as one row per case.
constexpr auto Q = RelayTransferState::queued;
constexpr auto PREP = RelayTransferState::preparing;
constexpr auto WAIT = RelayTransferState::waiting_for_receiver;
constexpr auto CONN = RelayTransferState::connecting;
constexpr auto XFER = RelayTransferState::transferring;
constexpr auto PAUSE = RelayTransferState::paused;
constexpr auto RECON = RelayTransferState::reconnecting;
constexpr auto DONE = RelayTransferState::completed;
constexpr auto FAIL = RelayTransferState::failed;
constexpr auto CANCEL = RelayTransferState::cancelled;

// Child ids are UUID texts like bundle ids.
QString child_id(int ordinal)
{
    // Zero-padded to twelve digits, so child_id(1) ends in 000000000001. Tests can therefore name
    // the child at a given position without reading its id from the state.
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(ordinal, 12, 10, QLatin1Char('0'));
}

// One row of test input. A size of 0 matters by itself: empty children are handled without a
// transfer in several of the cases below.
struct Child
{
    qint64 size;
    RelayTransferState state;
};

// Builds a consistent bundle state: ordinals count from 0 in list order, and total_size is the sum
// of the child sizes. For {{5, DONE}, {5, XFER}} that gives ids child_id(0) and child_id(1) and a
// total of 10.
RelayBundleSafeState safe_state(std::initializer_list<Child> children,
    relay::RelayTransferDirection direction = relay::RelayTransferDirection::send)
{
    RelayBundleSafeState state;
    state.schema_version = 2;
    state.bundle_id = QStringLiteral("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
    state.direction = direction;
    qint32 ordinal = 0;
    for (const Child &c : children) {
        RelayBundleChildSafeState child;
        child.ordinal = ordinal;
        // The increment comes after the ordinal was stored, so the number in the id and the
        // ordinal of one child stay equal.
        child.child_id = child_id(ordinal++);
        child.size = c.size;
        // A completed child has moved its full size; a child in another state starts at 0, even
        // when that state is transferring.
        child.bytes_transferred = relay::relay_is_terminal_state(c.state) && c.state == DONE ? c.size : 0;
        child.state = c.state;
        state.children.append(child);
        state.total_size += c.size;
    }
    return state;
}

// Wraps a safe state in a queue record the way the Worker functions expect it: as the
// bundle_safe_state object inside the compact payload JSON. Callers pass further payload flags in
// extra.
DesktopTransferQueueRecord bundle_record(const RelayBundleSafeState &state, QJsonObject extra = {},
    QueueState queue_state = QueueState::running)
{
    // Inserted after the caller's flags, so these two keys win over equal keys in extra.
    extra.insert(QStringLiteral("bundle"), true);
    extra.insert(QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(state));
    DesktopTransferQueueRecord record;
    record.queue_id = QStringLiteral("relay:bundle");
    record.product = DesktopTransferQueueProduct::relay;
    // The direction is held twice, in the record and in the safe state, and both have to agree.
    record.direction = state.direction == relay::RelayTransferDirection::receive
        ? DesktopTransferQueueDirection::receive
        : DesktopTransferQueueDirection::send;
    record.state = queue_state;
    record.payload_json = compact_json(extra);
    return record;
}

// Parses the payload again instead of trusting an object kept in memory, so a test sees what would
// be stored. An unreadable state is reported as a test failure and yields an empty state, which
// keeps the optional from being dereferenced while empty.
RelayBundleSafeState state_of(const DesktopTransferQueueRecord &record)
{
    const auto state = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    EXPECT_TRUE(state);
    return state.value_or(RelayBundleSafeState());
}

// Reduces a record to its child states in stored order, so one comparison covers both the values
// and their positions.
QList<RelayTransferState> child_states(const DesktopTransferQueueRecord &record)
{
    QList<RelayTransferState> states;
    for (const auto &child : state_of(record).children)
        states.append(child.state);
    return states;
}

// Runs `rival` each time the store's own connection opens a write transaction: after the
// store read a row and before its compare-and-save compares it.
class RivalBeforeEachWrite
{
public:
    // The store must already be open, because the native handle is taken here, and it must outlive
    // this object, because the destructor uses that handle again.
    RivalBeforeEachWrite(const SqliteDesktopStateStore &store, std::function<void()> rival)
        : rival_(std::move(rival))
    {
        // Passing false asks for the registered connection without opening it. The trace has to
        // sit on the very connection the store writes through; a new one would see none of its
        // statements.
        const QVariant handle
            = QSqlDatabase::database(store.connection_name(), false).driver()->handle();
        // Qt hands the native handle over as a QVariant holding a sqlite3 pointer. The type name
        // is checked first because the cast that follows would accept any content.
        if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0)
            db_ = *static_cast<sqlite3 *const *>(handle.data());
        EXPECT_NE(db_, nullptr);
        if (db_ != nullptr)
            sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &RivalBeforeEachWrite::traced, this);
    }
    ~RivalBeforeEachWrite()
    {
        // An empty mask switches the trace off. SQLite keeps the raw this pointer, so a statement
        // run after this object is gone would otherwise call into freed memory.
        if (db_ != nullptr)
            sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    }
    // A copy would have its own address while SQLite still calls the first object, and two
    // destructors would clear the same trace.
    RivalBeforeEachWrite(const RivalBeforeEachWrite &) = delete;
    RivalBeforeEachWrite &operator=(const RivalBeforeEachWrite &) = delete;

private:
    // For a statement event SQLite passes the prepared statement third and the SQL text fourth;
    // the second argument is the pointer given at registration.
    static int traced(unsigned type, void *self, void *, void *sql)
    {
        // SQLite reports a statement as it begins to run, before the write lock is taken. That is
        // the moment at which another connection can still commit, so the rival's write gets in.
        // Trimming and lower-casing make the match independent of how the store spells the
        // statement.
        if (type == SQLITE_TRACE_STMT && sql != nullptr
            && QByteArray(static_cast<const char *>(sql)).trimmed().toLower().startsWith("begin immediate"))
            static_cast<RivalBeforeEachWrite *>(self)->rival_();
        return 0;
    }

    std::function<void()> rival_;
    // Stays null when the driver offers no SQLite handle; the constructor reports that and the
    // destructor then has nothing to undo.
    sqlite3 *db_ = nullptr;
};

// The flag must be the JSON boolean false. ParentState shows that the text "false" in the same key
// counts as started.
QJsonObject not_started()
{
    return QJsonObject{{QStringLiteral("bundle_recipient_started"), false}};
}

// With admitted false the parent reports preparing whatever its child does; with admitted true, a
// bundle with nothing left to send reports connecting where a plain one reports waiting.
QJsonObject cloud_parent(bool admitted)
{
    return QJsonObject{{QStringLiteral("cloud_parent_draft"), true}, {QStringLiteral("cloud_admitted"), admitted},
        {QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")}};
}

// Pins the order in which the parent state is decided: the record's own state and the pause and
// cancel flags first, then cloud admission, then the not-started case, and last a ranking over the
// children.
TEST(AgentRelayBundleState, ParentState)
{
    struct Case
    {
        const char *name;
        QueueState queue_state;
        bool user_paused;
        QJsonObject extra;
        RelayBundleSafeState state;
        RelayTransferState expected;
    };
    // The first rows keep one transferring child throughout, so a different result can only come
    // from the record or its flags. While not started, the first child with content decides: {0,
    // DONE}, {5, XFER} gives XFER because the empty child is passed over, but {5, CONN}, {5, XFER}
    // gives WAIT. Once started, the ranking ignores position: RECON, XFER, CONN gives XFER.
    // Completed children alone do not complete the parent; two DONE children give WAIT, and DONE
    // comes from the record's state.
    const Case cases[] = {
        {"completed record", QueueState::completed, false, {}, safe_state({{5, XFER}}), DONE},
        {"cancelled record", QueueState::cancelled, false, {}, safe_state({{5, XFER}}), CANCEL},
        {"cancel pending", QueueState::retrying, false, {{QStringLiteral("bundle_cancel_pending"), true}},
            safe_state({{5, XFER}}), PAUSE},
        {"user paused", QueueState::running, true, {}, safe_state({{5, XFER}}), PAUSE},
        {"paused record", QueueState::paused, false, {}, safe_state({{5, XFER}}), PAUSE},
        {"failed record", QueueState::failed, false, {}, safe_state({{5, XFER}}), FAIL},
        {"cloud parent not admitted", QueueState::running, false, cloud_parent(false), safe_state({{5, XFER}}), PREP},
        {"not started, first child transferring", QueueState::running, false, not_started(),
            safe_state({{0, DONE}, {5, XFER}}), XFER},
        {"not started, first child connecting", QueueState::running, false, not_started(),
            safe_state({{5, CONN}, {5, XFER}}), WAIT},
        {"not started, first child failed", QueueState::running, false, not_started(),
            safe_state({{5, FAIL}}), FAIL},
        {"not started, only empty children", QueueState::running, false, not_started(),
            safe_state({{0, DONE}}), WAIT},
        {"started as a text counts as started", QueueState::running, false,
            {{QStringLiteral("bundle_recipient_started"), QStringLiteral("false")}}, safe_state({{5, CONN}}), CONN},
        {"no children", QueueState::running, false, {}, safe_state({}), WAIT},
        {"no children, cloud", QueueState::running, false, cloud_parent(true), safe_state({}), CONN},
        {"transferring wins", QueueState::running, false, {}, safe_state({{5, RECON}, {5, XFER}, {5, CONN}}), XFER},
        {"reconnecting before connecting", QueueState::running, false, {}, safe_state({{5, CONN}, {5, RECON}}), RECON},
        {"connecting before preparing", QueueState::running, false, {}, safe_state({{5, PREP}, {5, CONN}}), CONN},
        {"preparing before waiting", QueueState::running, false, {}, safe_state({{5, WAIT}, {5, PREP}}), PREP},
        {"waiting", QueueState::running, false, {}, safe_state({{5, WAIT}, {5, DONE}}), WAIT},
        {"one still queued", QueueState::running, false, {}, safe_state({{5, PAUSE}, {5, DONE}}), Q},
        {"all terminal, one failed", QueueState::running, false, {}, safe_state({{5, CANCEL}, {5, FAIL}}), FAIL},
        {"all terminal, one cancelled", QueueState::running, false, {}, safe_state({{5, CANCEL}, {5, DONE}}), Q},
        {"all completed", QueueState::running, false, {}, safe_state({{5, DONE}, {5, DONE}}), WAIT},
        {"all completed, cloud", QueueState::running, false, cloud_parent(true), safe_state({{5, DONE}}), CONN},
    };
    for (const Case &c : cases) {
        DesktopTransferQueueRecord record = bundle_record(c.state, c.extra, c.queue_state);
        // The pause flag is a column of the record and not part of the payload, so the builder
        // does not set it.
        record.user_paused = c.user_paused;
        EXPECT_EQ(Worker::bundle_parent_state(record, c.state), c.expected) << c.name;
    }
}

// Cancelling does not finish the record. It marks the children, leaves a pending flag in the
// payload and schedules a retry, so that the cancellation can be completed later.
TEST(AgentRelayBundleState, CancellationKeepsCompletedChildren)
{
    // The caller's clock decides the retry time, never the system's.
    const qint64 now = 1'700'000'000;
    for (const auto direction : {relay::RelayTransferDirection::send, relay::RelayTransferDirection::receive}) {
        DesktopTransferQueueRecord record
            = bundle_record(safe_state({{5, DONE}, {5, XFER}, {0, Q}, {5, FAIL}}, direction));
        // Both fields start with values the cancellation must clear; with their defaults the
        // checks below would prove nothing.
        record.user_paused = true;
        record.completed_at = 9;
        const DesktopTransferQueueRecord cancelled = Worker::prepare_bundle_cancellation(record, now);
        // Only the completed child keeps its state. The failed one turns cancelled as well,
        // although failed is already terminal.
        EXPECT_EQ(child_states(cancelled), QList<RelayTransferState>({DONE, CANCEL, CANCEL, CANCEL}));
        const QJsonObject payload = json_object_from_compact(cancelled.payload_json);
        const bool receive = direction == relay::RelayTransferDirection::receive;
        // Exactly one flag is set, chosen by direction: a receiving bundle has something to clear,
        // a sending one has a cancellation to pass on.
        EXPECT_EQ(payload.value(QStringLiteral("bundle_clear_pending")).toBool(), receive);
        EXPECT_EQ(payload.value(QStringLiteral("bundle_cancel_pending")).toBool(), !receive);
        EXPECT_EQ(cancelled.state, QueueState::retrying);
        EXPECT_FALSE(cancelled.user_paused);
        EXPECT_EQ(cancelled.completed_at, 0);
        // Five seconds after the clock that was passed in: 1,700,000,005.
        EXPECT_EQ(cancelled.next_attempt_at, now + 5);
        EXPECT_EQ(cancelled.safe_error_message, QStringLiteral("Zazuv bundle cancellation is pending."));
        // The record is in state retrying, yet its work counts as stopped, so the pending flags
        // must weigh more than the queue state.
        EXPECT_TRUE(Worker::bundle_work_stopped(cancelled));
    }
    // Without a readable safe state the flag and the record state are still set.
    DesktopTransferQueueRecord bare;
    bare.payload_json = QStringLiteral("{\"bundle\":true}");
    const auto cancelled = Worker::prepare_bundle_cancellation(bare, now);
    EXPECT_TRUE(json_object_from_compact(cancelled.payload_json).value(QStringLiteral("bundle_cancel_pending")).toBool());
    EXPECT_EQ(cancelled.state, QueueState::retrying);
}

// Pausing and resuming are not exact opposites: pausing turns unfinished children into paused
// ones, and resuming turns these into queued ones, not back into what they were.
TEST(AgentRelayBundleState, PauseAndResumeNormalisation)
{
    const DesktopTransferQueueRecord running = bundle_record(safe_state({{5, DONE}, {5, XFER}, {5, Q}, {5, FAIL}}));
    const DesktopTransferQueueRecord paused = Worker::prepare_bundle_pause(running);
    // Completed and failed children are terminal and keep their state; transferring and queued
    // ones both become paused.
    EXPECT_EQ(child_states(paused), QList<RelayTransferState>({DONE, PAUSE, PAUSE, FAIL}));
    EXPECT_EQ(paused.state, QueueState::paused);
    EXPECT_TRUE(paused.user_paused);

    const auto resumed = Worker::normalize_bundle_paused_children(paused);
    ASSERT_TRUE(resumed);
    // The second child was transferring before the pause but comes back as queued, so it has to be
    // picked up again like a child that never began.
    EXPECT_EQ(child_states(*resumed), QList<RelayTransferState>({DONE, Q, Q, FAIL}));

    // Stopped, cloud or unreadable bundles are left alone.
    const DesktopTransferQueueRecord unchanged[] = {
        bundle_record(safe_state({{5, XFER}}), {}, QueueState::cancelled),
        bundle_record(safe_state({{5, XFER}}), {{QStringLiteral("bundle_clear_pending"), true}}),
        bundle_record(safe_state({{5, XFER}}), cloud_parent(true)),
        [] {
            // The safe state is present but an empty object, which cannot be read as a state.
            DesktopTransferQueueRecord r;
            r.payload_json = QStringLiteral("{\"bundle\":true,\"bundle_safe_state\":{}}");
            return r;
        }(),
    };
    for (const DesktopTransferQueueRecord &record : unchanged) {
        const DesktopTransferQueueRecord after = Worker::prepare_bundle_pause(record);
        // The payload is compared as text, so even an extra flag or a changed child state would
        // show.
        EXPECT_EQ(after.payload_json, record.payload_json);
        EXPECT_EQ(after.state, record.state);
        EXPECT_EQ(after.user_paused, record.user_paused);
    }
    // These indexes rely on the order of the array: 0 is the cancelled record, 3 the one with the
    // unreadable state. No result means there is nothing to save.
    EXPECT_FALSE(Worker::normalize_bundle_paused_children(unchanged[0]));
    EXPECT_FALSE(Worker::normalize_bundle_paused_children(unchanged[3]));
}

// A running transfer can still report after the user paused the bundle. Its report must not make a
// child look active under a paused parent.
TEST(AgentRelayBundleState, ChildSnapshotsFollowThePausedParent)
{
    relay::RelayTransferSnapshot snapshot;
    snapshot.transfer_id = QStringLiteral("t-1");
    snapshot.state = XFER;

    DesktopTransferQueueRecord record = bundle_record(safe_state({{5, Q}, {5, Q}}));
    const auto running = Worker::apply_bundle_child_transient_snapshot(record, child_id(1), snapshot);
    ASSERT_TRUE(running);
    // The child is found by id, so its queued sibling stays as it was.
    EXPECT_EQ(child_states(*running), QList<RelayTransferState>({Q, XFER}));

    record.user_paused = true;
    const auto paused = Worker::apply_bundle_child_transient_snapshot(record, child_id(1), snapshot);
    ASSERT_TRUE(paused);
    // The snapshot still says transferring; the parent's pause overrides it before it is written
    // into the child.
    EXPECT_EQ(child_states(*paused), QList<RelayTransferState>({Q, PAUSE}));

    // A finished record and an unknown child id both give no result, so the caller has no changed
    // record to save.
    EXPECT_FALSE(Worker::apply_bundle_child_transient_snapshot(
        bundle_record(safe_state({{5, Q}}), {}, QueueState::completed), child_id(0), snapshot));
    EXPECT_FALSE(Worker::apply_bundle_child_transient_snapshot(record, QStringLiteral("nobody"), snapshot));
}

// Chooses which failed transfers belong to this bundle and to a child that still has work to do,
// so that a resume can deal with them.
TEST(AgentRelayBundleState, FailedRuntimeIdsForResume)
{
    const DesktopTransferQueueRecord record = bundle_record(safe_state({{5, FAIL}, {5, PAUSE}, {5, DONE}}));
    // Maps a transfer id to its queue id and child id. The entry for t3 has a matching child id
    // but another queue, so both parts of the pair have to be compared.
    const QHash<QString, std::pair<QString, QString>> runtimes{
        {QStringLiteral("t0"), {QStringLiteral("relay:bundle"), child_id(0)}},
        {QStringLiteral("t1"), {QStringLiteral("relay:bundle"), child_id(1)}},
        {QStringLiteral("t2"), {QStringLiteral("relay:bundle"), child_id(2)}},
        {QStringLiteral("t3"), {QStringLiteral("relay:other"), child_id(0)}},
    };
    const auto snapshot = [](const char *id, RelayTransferState state,
                              relay::RelayTransferDirection direction = relay::RelayTransferDirection::send) {
        relay::RelayTransferSnapshot s;
        s.transfer_id = QString::fromLatin1(id);
        s.state = state;
        s.direction = direction;
        return s;
    };
    // Traced in order: t1 counts, since child 1 is paused; t2 is dropped because child 2 is
    // completed; t3 belongs to another queue; the first t0 has not failed; the second has the
    // wrong direction; unknown has no runtime entry; the last t0 counts, since child 0 has failed.
    const std::vector<relay::RelayTransferSnapshot> snapshots{snapshot("t1", FAIL), snapshot("t2", FAIL),
        snapshot("t3", FAIL), snapshot("t0", XFER), snapshot("t0", FAIL, relay::RelayTransferDirection::receive),
        snapshot("unknown", FAIL), snapshot("t0", FAIL)};
    // The ids come in the order of the snapshots, not of the children, hence t1 before t0.
    EXPECT_EQ(Worker::failed_bundle_runtime_ids_for_resume(record, runtimes, snapshots),
        QList<QString>({QStringLiteral("t1"), QStringLiteral("t0")}));
    // Child 0 has failed and t0 would match, so the empty list is due to the history_only flag.
    EXPECT_TRUE(Worker::failed_bundle_runtime_ids_for_resume(
        bundle_record(safe_state({{5, FAIL}}), {{QStringLiteral("history_only"), true}}), runtimes, snapshots)
                    .isEmpty());
}

// Empty files have no bytes to send, so a queued empty child is settled by checking that its
// source is still there and unchanged.
TEST(AgentRelayBundleState, EmptySourceRevalidation)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString empty_path = dir.filePath(QStringLiteral("empty.txt"));
    {
        // Opening for writing creates the file with length zero, and leaving the block closes it
        // before its metadata is read.
        QFile file(empty_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    relay::RelayFileSnapshot empty;
    empty.local_path = empty_path;
    empty.display_name = QStringLiteral("empty.txt");
    QString error;
    // The refresh fills in the metadata that later checks compare with the disk, so the JSON must
    // be made from the refreshed copy and not from the bare path.
    relay::RelayFileSnapshot refreshed = empty;
    ASSERT_TRUE(relay::validate_and_refresh_relay_file_metadata(&refreshed, true, &error)) << error.toStdString();
    const QJsonObject good = relay::relay_file_snapshot_to_json(refreshed);
    // Differs from the good source in its path alone, so a failure can only come from the file not
    // being there.
    relay::RelayFileSnapshot missing = refreshed;
    missing.local_path = dir.filePath(QStringLiteral("gone.txt"));
    const QJsonObject gone = relay::relay_file_snapshot_to_json(missing);
    const QJsonObject big = relay::relay_file_snapshot_to_json(relay::RelayFileSnapshot());

    // Sources are matched to children by position. The middle child has size 5 and is completed,
    // so its source is not examined and a default snapshot will do.
    const DesktopTransferQueueRecord record = bundle_record(safe_state({{0, Q}, {5, DONE}, {0, Q}}));
    // Both empty sources still match: completed, the record itself stays as it is.
    auto both = Worker::revalidate_queued_bundle_empty_sources(record, QJsonArray{good, big, good}, 77);
    ASSERT_TRUE(both);
    EXPECT_EQ(child_states(*both), QList<RelayTransferState>({DONE, DONE, DONE}));
    // The children are all completed now, but finishing the record itself is left to a later step.
    EXPECT_EQ(both->state, QueueState::running);
    EXPECT_TRUE(both->safe_error_message.isEmpty());

    // One vanished: that child fails and, everything being terminal, so does the record.
    auto one = Worker::revalidate_queued_bundle_empty_sources(record, QJsonArray{good, big, gone}, 77);
    ASSERT_TRUE(one);
    EXPECT_EQ(child_states(*one), QList<RelayTransferState>({DONE, DONE, FAIL}));
    EXPECT_EQ(one->state, QueueState::failed);
    // The time passed in, 77, becomes the completion time once the record fails.
    EXPECT_EQ(one->completed_at, 77);
    EXPECT_EQ(one->safe_error_message, QStringLiteral("One Zazuv bundle source changed or is missing."));

    // Fewer sources than children: every examined child fails.
    auto short_list = Worker::revalidate_queued_bundle_empty_sources(record, QJsonArray{good, big}, 77);
    ASSERT_TRUE(short_list);
    // With two sources for three children the positions cannot be relied on, so child 0 fails too,
    // although its own source is good. The completed child is not examined and stays completed.
    EXPECT_EQ(child_states(*short_list), QList<RelayTransferState>({FAIL, DONE, FAIL}));

    // A failure with children still to send leaves the record running.
    const DesktopTransferQueueRecord pending = bundle_record(safe_state({{0, Q}, {5, Q}}));
    auto partial = Worker::revalidate_queued_bundle_empty_sources(pending, QJsonArray{gone, big}, 77);
    ASSERT_TRUE(partial);
    // Child 1 is still queued, so the record must not end yet; the message is set all the same, so
    // the failure is not lost.
    EXPECT_EQ(partial->state, QueueState::running);
    EXPECT_EQ(partial->safe_error_message, QStringLiteral("One Zazuv bundle source changed or is missing."));

    // No result without a queued empty child, and none for a receiving bundle, whose source files
    // are not on this side.
    EXPECT_FALSE(Worker::revalidate_queued_bundle_empty_sources(
        bundle_record(safe_state({{5, Q}})), QJsonArray{big}, 77));
    EXPECT_FALSE(Worker::revalidate_queued_bundle_empty_sources(
        bundle_record(safe_state({{0, Q}}, relay::RelayTransferDirection::receive)), QJsonArray{good}, 77));
    // The snapshot handed to the source check is never changed.
    relay::RelayFileSnapshot probe = missing;
    EXPECT_FALSE(relay_source_file_matches(probe, true));
    EXPECT_EQ(relay::relay_file_snapshot_to_json(probe), gone);
}

// Saves a child's resume point into the bundle row, and only where the row and child exist and the
// bundle is still active.
TEST(AgentRelayBundleState, ChildResumeTupleIsSavedOnlyOverTheStoredRow)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SqliteDesktopStateStore store(dir.filePath(QStringLiteral("state.sqlite3")));
    ASSERT_TRUE(store.open());

    DesktopTransferQueueRecord row = bundle_record(safe_state({{10, XFER}, {5, Q}}));
    row.created_at = 100;
    row.updated_at = 100;
    ASSERT_TRUE(store.save_transfer_queue_record(row));
    const auto stored = store.transfer_queue_record(row.queue_id);
    ASSERT_TRUE(stored);

    relay::RelayResumeMetadata resume;
    // Deliberately beyond the child's size of 10, to reach the cap: the smaller of 25 and 10 is
    // stored.
    resume.staked_offset = 25;
    resume.encryption_attempt_id = QStringLiteral("attempt-7");
    resume.checkpoint_tag = QStringLiteral("tag");
    // Old text in the error variable shows that a successful call clears it.
    QString error = QStringLiteral("stale text");
    const auto saved = Worker::persist_bundle_child_resume_tuple(
        store, row.queue_id, child_id(0), resume, &error);
    ASSERT_TRUE(saved) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    const auto reread = store.transfer_queue_record(row.queue_id);
    ASSERT_TRUE(reread);
    // The returned record has to carry the payload that is in the database, since a caller goes on
    // working with it.
    EXPECT_EQ(reread->payload_json, saved->payload_json);
    const RelayBundleChildSafeState child = state_of(*reread).children.at(0);
    EXPECT_EQ(child.bytes_transferred, 10); // never past the child's size
    EXPECT_EQ(child.attempt_id, QStringLiteral("attempt-7"));
    EXPECT_EQ(child.checkpoint_tag, QStringLiteral("tag"));

    // An unknown child, a missing row and a stopped bundle write nothing.
    EXPECT_FALSE(Worker::persist_bundle_child_resume_tuple(store, row.queue_id, QStringLiteral("x"), resume, &error));
    EXPECT_FALSE(Worker::persist_bundle_child_resume_tuple(
        store, QStringLiteral("relay:none"), child_id(0), resume, &error));
    DesktopTransferQueueRecord stopped = *reread;
    stopped.state = QueueState::cancelled;
    ASSERT_TRUE(store.save_transfer_queue_record(stopped));
    // An offset of 3 lies within the size and differs from the stored 10, so an unwanted write
    // would show in the last check.
    resume.staked_offset = 3;
    EXPECT_FALSE(Worker::persist_bundle_child_resume_tuple(
        store, row.queue_id, child_id(0), resume, &error));
    EXPECT_EQ(state_of(*store.transfer_queue_record(row.queue_id)).children.at(0).bytes_transferred, 10);
}

// The save goes through only if the row is still the one that was read; otherwise it is read and
// tried again, three times at most. The two rounds stand on either side of that limit.
TEST(AgentRelayBundleState, ChildResumeTupleGivesUpAfterThreeLostRacesWithASecondConnection)
{
    // Three rival writes spoil all three attempts; two leave the third one undisturbed.
    for (const int rival_writes : {3, 2}) {
        SCOPED_TRACE(rival_writes);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("state.sqlite3"));
        SqliteDesktopStateStore store(path);
        ASSERT_TRUE(store.open());
        // The rival needs a connection of its own: it runs in the middle of a statement on the
        // first connection, and a competing write has to come from outside it.
        SqliteDesktopStateStore other(path);
        ASSERT_TRUE(other.open());
        DesktopTransferQueueRecord row = bundle_record(safe_state({{10, XFER}, {5, Q}}));
        row.created_at = 100;
        row.updated_at = 100;
        ASSERT_TRUE(store.save_transfer_queue_record(row));

        // The other writer renames the row between every read and the save that follows it.
        int written = 0;
        // Installed after the first save, so that save does not trigger the rival. The trace sits
        // on the first store only, so the rival's own writes do not call it again.
        RivalBeforeEachWrite rival(store, [&] {
            if (written == rival_writes)
                return;
            auto current = other.transfer_queue_record(row.queue_id);
            // A fatal assertion in a lambda leaves just the lambda; the test body goes on and the
            // counter check below then fails as well.
            ASSERT_TRUE(current);
            // The name differs with each write, so the row never equals the one just read, and the
            // number tells which write was the last.
            current->display_name = QStringLiteral("rival-%1").arg(++written);
            current->updated_at += 1;
            ASSERT_TRUE(other.save_transfer_queue_record(*current));
        });
        relay::RelayResumeMetadata resume;
        resume.staked_offset = 4;
        resume.encryption_attempt_id = QStringLiteral("attempt-1");
        QString error;
        const auto saved = Worker::persist_bundle_child_resume_tuple(
            store, row.queue_id, child_id(0), resume, &error);
        // In the round with three writes this also proves that three attempts were made, since
        // each one lets the rival write once.
        EXPECT_EQ(written, rival_writes);

        const auto stored = store.transfer_queue_record(row.queue_id);
        ASSERT_TRUE(stored);
        // The rival's last name survives in both rounds: a lost race must not put back the older
        // row.
        EXPECT_EQ(stored->display_name, QStringLiteral("rival-%1").arg(rival_writes));
        if (rival_writes == 3) {
            EXPECT_FALSE(saved);
            EXPECT_FALSE(error.isEmpty());
            // After giving up, the child still has the offset it started with, so no part of the
            // resume point was written.
            EXPECT_EQ(state_of(*stored).children.at(0).bytes_transferred, 0);
        } else {
            // The third attempt saves over the row the other writer left.
            ASSERT_TRUE(saved) << error.toStdString();
            // The saved record carries the rival's name, which shows that the row was read anew
            // before the third attempt.
            EXPECT_EQ(saved->display_name, stored->display_name);
            EXPECT_EQ(state_of(*stored).children.at(0).bytes_transferred, 4);
            EXPECT_EQ(state_of(*stored).children.at(0).attempt_id, QStringLiteral("attempt-1"));
        }
    }
}

// Removal goes by direction and transfer id, and leaves records that were not named alone.
TEST(AgentRelayBundleState, ResumeRecordsAreRemovedInOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SqliteDesktopStateStore store(dir.filePath(QStringLiteral("state.sqlite3")));
    ASSERT_TRUE(store.open());
    for (const char *id : {"t1", "t2", "t3"}) {
        DesktopRelayResumeRecord record;
        record.direction = relay::RelayTransferDirection::send;
        record.metadata.transfer_id = QString::fromLatin1(id);
        ASSERT_TRUE(store.save_relay_resume_record(record));
    }
    QString error;
    // The blank id in the middle is passed over: it neither fails the call nor keeps t3 from being
    // removed.
    EXPECT_TRUE(Worker::remove_relay_resume_records(store, relay::RelayTransferDirection::send,
        {QStringLiteral("t1"), QStringLiteral("  "), QStringLiteral("t3")}, &error));
    EXPECT_FALSE(store.relay_resume_record(relay::RelayTransferDirection::send, QStringLiteral("t1")));
    EXPECT_TRUE(store.relay_resume_record(relay::RelayTransferDirection::send, QStringLiteral("t2")));
    EXPECT_FALSE(store.relay_resume_record(relay::RelayTransferDirection::send, QStringLiteral("t3")));
    // Nothing to remove counts as success.
    EXPECT_TRUE(Worker::remove_relay_resume_records(store, relay::RelayTransferDirection::receive, {}, &error));
}

// A staging folder with each child's three files, described as a bundle's local state.
struct Staging
{
    // Creates six files, three for each of two children, and a state whose paths match them
    // exactly. A test then spoils one detail and sees whether the cleanup notices.
    Staging()
    {
        // The staging folder lies one level below the temporary folder, so a test can name paths
        // outside staging that still vanish with the test.
        staging = dir.filePath(QStringLiteral("staging"));
        QDir().mkpath(staging);
        QJsonArray list;
        for (const QString &id : {QStringLiteral("c1"), QStringLiteral("c2")}) {
            const QString partial = staging + QLatin1Char('/') + id + QStringLiteral(".part");
            const QString marker = staging + QLatin1Char('/') + id + QStringLiteral(".committed");
            // The checksum file is not listed in the state; its name follows from the marker path
            // with .sha256 added.
            for (const QString &path : {partial, marker, marker + QStringLiteral(".sha256")}) {
                QFile file(path);
                EXPECT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("x");
            }
            list.append(QJsonObject{{QStringLiteral("child_id"), id},
                {QStringLiteral("partial_path"), partial}, {QStringLiteral("commit_marker_path"), marker}});
        }
        state = QJsonObject{{QStringLiteral("staging_path"), staging}, {QStringLiteral("children"), list}};
    }
    // Hidden files are counted too, since one of them is enough to keep the folder from being
    // removed. A folder that is gone gives 0.
    [[nodiscard]] int files_left() const
    {
        return int(QDir(staging).entryList(QDir::Files | QDir::Hidden).size());
    }

    QTemporaryDir dir;
    QString staging;
    QJsonObject state;
};

// Cleanup can be repeated: a second call with the same state finds no folder and still reports
// success, so an interrupted cleanup may simply run again.
TEST(AgentRelayBundleStaging, EmptyStagingIsRemovedWithItsChildFiles)
{
    Staging s;
    EXPECT_TRUE(cleanup_empty_bundle_staging(s.state));
    EXPECT_FALSE(QFileInfo::exists(s.staging));
    // Already gone: still done.
    EXPECT_TRUE(cleanup_empty_bundle_staging(s.state));
}

// The whole state has to be checked before the first deletion. Several cases damage only the
// second child, and even then the first child's files must still be there.
TEST(AgentRelayBundleStaging, DamagedStatesDeleteNothing)
{
    struct Case
    {
        const char *name;
        // Takes the fixture by reference, because the damage is done to its state in place while
        // the files on disk stay intact.
        std::function<void(Staging &)> damage;
    };
    const Case cases[] = {
        {"misplaced marker", [](Staging &s) {
             // Qt returns JSON arrays and objects by value, so the changed child has to be put
             // back into the array and the array back into the state.
             QJsonArray children = s.state.value(QStringLiteral("children")).toArray();
             QJsonObject child = children.at(1).toObject();
             // The file name fits the child, but the path lies beside the staging folder, not in
             // it.
             child.insert(QStringLiteral("commit_marker_path"), s.dir.filePath(QStringLiteral("c2.committed")));
             children.replace(1, child);
             s.state.insert(QStringLiteral("children"), children);
         }},
        {"misnamed partial file", [](Staging &s) {
             QJsonArray children = s.state.value(QStringLiteral("children")).toArray();
             QJsonObject child = children.at(0).toObject();
             // Here the folder is right and the name does not belong to child c1.
             child.insert(QStringLiteral("partial_path"), s.staging + QStringLiteral("/other.part"));
             children.replace(0, child);
             s.state.insert(QStringLiteral("children"), children);
         }},
        {"blank child id", [](Staging &s) {
             QJsonArray children = s.state.value(QStringLiteral("children")).toArray();
             QJsonObject child = children.at(1).toObject();
             child.insert(QStringLiteral("child_id"), QStringLiteral("  "));
             children.replace(1, child);
             s.state.insert(QStringLiteral("children"), children);
         }},
        {"recorded folder ownership", [](Staging &s) {
             // A state that records folder ownership is not an empty staging, so this cleanup must
             // decline it.
             vorlen::native::relay_set_directory_ownership(
                 &s.state, QJsonObject{{QStringLiteral("root_path"), s.staging}});
         }},
        {"damaged folder ownership", [](Staging &s) {
             // A text where an ownership record belongs must also lead to refusal and not be read
             // as no ownership.
             s.state.insert(QStringLiteral("directory_ownership"), s.staging);
         }},
        {"no staging path", [](Staging &s) { s.state.remove(QStringLiteral("staging_path")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so damage from one cannot hide the result of the next.
        Staging s;
        c.damage(s);
        EXPECT_FALSE(cleanup_empty_bundle_staging(s.state));
        EXPECT_EQ(s.files_left(), 6);
    }
}

// Two limits of the deletion: it does not go through a link, and it does not remove a folder that
// holds something the state does not describe.
TEST(AgentRelayBundleStaging, SymlinkedStagingIsRefusedAndAHiddenFileKeepsTheFolder)
{
    Staging s;
    const QString link = s.dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(s.staging, link));
    QJsonObject through_link = s.state;
    // Only the staging path changes; the child paths still name the real folder, where the files
    // must remain.
    through_link.insert(QStringLiteral("staging_path"), link);
    EXPECT_FALSE(cleanup_empty_bundle_staging(through_link));
    EXPECT_EQ(s.files_left(), 6);

    // This name belongs to no child, so the cleanup has no claim to the file.
    QFile hidden(s.staging + QStringLiteral("/.keep"));
    ASSERT_TRUE(hidden.open(QIODevice::WriteOnly));
    hidden.close();
    // False here means that the folder is still there, not that nothing was deleted: the six child
    // files are already gone.
    EXPECT_FALSE(cleanup_empty_bundle_staging(s.state));
    EXPECT_TRUE(QFileInfo::exists(hidden.fileName()));
    EXPECT_EQ(s.files_left(), 1); // the child files went, the folder stays with the hidden one
}

} // namespace agent_relay_bundle_state_test
