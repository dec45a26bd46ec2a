// The pending bundle clear and the terminal bookkeeping of a cancellation.

#include "../agent_relay_runtime_harness.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include <gtest/gtest.h>

namespace agent_relay_bundle_clear_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::RelayRuntimeHarness;
using QueueState = DesktopTransferQueueState;

// Builds a two-child bundle caught mid-transfer: child 0 is completed at 100 of 100 bytes, child 1
// is transferring at 125 of 250, and total_size is 350. Only child 1 still has something to gain,
// so it is the child that tells a completion from a cancellation.
QJsonObject bundle_safe_state(relay::RelayTransferDirection direction)
{
    relay::RelayBundleSafeState state;
    state.bundle_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state.workspace_id = QStringLiteral("private");
    state.direction = direction;
    for (const qint64 size : {100, 250}) {
        relay::RelayBundleChildSafeState child;
        // The ordinal is the list size before the append, so the children get 0 and then 1;
        // reading it after the append would start them at 1.
        child.ordinal = static_cast<qint32>(state.children.size());
        child.child_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        child.size = size;
        child.bytes_transferred = size / 2;
        child.state = relay::RelayTransferState::transferring;
        state.total_size += size;
        state.children.append(child);
    }
    // Overrides the half-way values from the loop for the first child: 50 transferred bytes become
    // 100, giving one finished and one unfinished child.
    state.children[0].state = relay::RelayTransferState::completed;
    state.children[0].bytes_transferred = state.children[0].size;
    return relay::relay_bundle_safe_state_to_json(state);
}

// The fields that finishing or retaining must reset start with telltale values (user_paused, 99,
// "old text", the two bundle markers), so a check for a cleared field cannot pass on a default.
DesktopTransferQueueRecord bundle_record(const QString &queue_id, DesktopTransferQueueDirection direction)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = direction;
    record.state = QueueState::running;
    record.workspace_id = QStringLiteral("private");
    record.user_paused = true;
    record.next_attempt_at = 99;
    record.safe_error_message = QStringLiteral("old text");
    // The safe state carries a direction of its own, in another enum; it is derived from the queue
    // direction so that the row and its payload agree.
    const auto transfer_direction = direction == DesktopTransferQueueDirection::receive
        ? relay::RelayTransferDirection::receive
        : relay::RelayTransferDirection::send;
    record.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_cancel_pending"), true}, {QStringLiteral("bundle_refresh_required"), true},
        {QStringLiteral("bundle_safe_state"), bundle_safe_state(transfer_direction)}});
    return record;
}

// EXPECT_TRUE does not stop the test, so an unreadable state comes back as an empty one. Callers
// must check the number of children before they index them.
relay::RelayBundleSafeState safe_state_of(const DesktopTransferQueueRecord &record)
{
    const auto state = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    EXPECT_TRUE(state.has_value());
    return state.value_or(relay::RelayBundleSafeState());
}

TEST(AgentRelayBundleClear, FinishingCountsChildrenDeliveredOnlyForACompletion)
{
    for (const QueueState state : {QueueState::completed, QueueState::cancelled}) {
        SCOPED_TRACE(static_cast<int>(state));
        // The finish works on a copy, leaving `before` with the child states and byte counts that
        // the cancelled case compares against.
        const DesktopTransferQueueRecord before = bundle_record(QStringLiteral("q"), DesktopTransferQueueDirection::send);
        DesktopTransferQueueRecord record = before;
        finish_relay_queue_cancellation(record, state, 1'700'000'123);
        EXPECT_EQ(record.state, state);
        EXPECT_FALSE(record.user_paused);
        EXPECT_EQ(record.completed_at, 1'700'000'123);
        EXPECT_EQ(record.next_attempt_at, 0);
        EXPECT_TRUE(record.safe_error_message.isEmpty());
        const QJsonObject payload = json_object_from_compact(record.payload_json);
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_cancel_pending")));
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_refresh_required")));
        // Only the pending markers go; the flag that makes the payload a bundle has to survive the
        // end of the record.
        EXPECT_TRUE(payload.value(QStringLiteral("bundle")).toBool());
        const auto children = safe_state_of(record).children;
        const auto original = safe_state_of(before).children;
        ASSERT_EQ(children.size(), 2);
        for (qsizetype i = 0; i < children.size(); ++i) {
            // A completion lifts child 1 from 125 to 250 bytes and marks it completed. A
            // cancellation must leave it transferring at 125, since claiming more would report
            // bytes that were not delivered.
            if (state == QueueState::completed) {
                EXPECT_EQ(children[i].state, relay::RelayTransferState::completed);
                EXPECT_EQ(children[i].bytes_transferred, children[i].size);
            } else {
                EXPECT_EQ(children[i].state, original[i].state);
                EXPECT_EQ(children[i].bytes_transferred, original[i].bytes_transferred);
            }
        }
    }

    // A record without a readable safe state still ends.
    DesktopTransferQueueRecord single;
    // Text that does not parse as JSON leaves no payload to keep: the state is still set, and the
    // stored text ends up empty instead of staying as it was.
    single.payload_json = QStringLiteral("not json");
    finish_relay_queue_cancellation(single, QueueState::completed, 1);
    EXPECT_EQ(single.state, QueueState::completed);
    EXPECT_TRUE(single.payload_json.isEmpty());
}

TEST(AgentRelayBundleClear, TerminalStateOfABundleCancel)
{
    struct Row
    {
        bool ok;
        int status;
        const char *error;
        // nullopt means the answer does not settle the cancellation, so no terminal state may be
        // taken from it.
        std::optional<QueueState> expected;
    };
    // Apart from a plain success, only status 409 together with the exact lowercase code ends the
    // record, and then as completed. The same code with status 500, or with a capital R, settles
    // nothing, and neither does a 409 saying the bundle is cancelled.
    const Row rows[] = {
        {true, 200, "", QueueState::cancelled},
        {false, 409, "relay_bundle_already_completed", QueueState::completed},
        {false, 409, "relay_bundle_cancelled", std::nullopt},
        {false, 409, "Relay_bundle_already_completed", std::nullopt},
        {false, 500, "relay_bundle_already_completed", std::nullopt},
        {false, 0, "", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error);
        relay::RelayBundleOperationResult result;
        result.ok = row.ok;
        result.http_status = row.status;
        result.error = QString::fromLatin1(row.error);
        EXPECT_EQ(bundle_cancellation_terminal_state(result), row.expected);
    }
}

TEST(AgentRelayBundleClear, SavingAClearedRecordNeedsTheStoreAndReportsItsError)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    DesktopTransferQueueRecord record = bundle_record(QStringLiteral("q1"), DesktopTransferQueueDirection::send);

    // With the store closed the save has to fail before it touches memory, so the record list
    // stays empty and only the error text changes.
    h.session.state_store_open = false;
    EXPECT_FALSE(impl.persist_bundle_clear_record(record));
    EXPECT_EQ(impl.state.error, QStringLiteral("Local transfer storage is unavailable."));
    EXPECT_TRUE(impl.state.relay_queue_records.empty());
    h.session.state_store_open = true;

    ASSERT_TRUE(impl.persist_bundle_clear_record(record));
    QString error;
    auto stored = h.store.transfer_queue_record(QStringLiteral("q1"), &error);
    ASSERT_TRUE(stored.has_value()) << error.toStdString();
    // The helper sets no updated_at, so finding the harness clock's value here and in memory shows
    // that the save stamps the record.
    EXPECT_EQ(stored->updated_at, h.clock->wall.load());
    ASSERT_EQ(impl.state.relay_queue_records.size(), 1u);
    EXPECT_EQ(impl.state.relay_queue_records.front().updated_at, h.clock->wall.load());
    // Counts over both saves so far: the refused one added no change notice, the successful one
    // added exactly one.
    EXPECT_EQ(h.changed.size(), 1u);

    // A completion lands over the stopped bundle in memory as well.
    finish_relay_queue_cancellation(record, QueueState::completed, h.clock->wall.load());
    ASSERT_TRUE(impl.persist_bundle_clear_record(record));
    EXPECT_EQ(impl.state.relay_queue_records.front().state, QueueState::completed);

    // A store that refuses the row keeps memory as it was and names the store's error.
    {
        // A second, named connection to the same database file plants the trigger behind the
        // store's back. The enclosing block destroys the connection and query objects before
        // removeDatabase, which Qt requires to avoid removing a connection still in use.
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("clear-raw"));
        raw.setDatabaseName(h.store.database_path());
        ASSERT_TRUE(raw.open());
        QSqlQuery query(raw);
        // The trigger fires on updates only, so the refusal relies on q1 being stored already. The
        // abort undoes the statement and hands its text back as the database error.
        ASSERT_TRUE(query.exec(QStringLiteral("create trigger refuse_update before update on transfer_queue "
                                              "begin select raise(abort, 'disk refused the row'); end")));
        raw.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("clear-raw"));
    // Asks for cancelled while memory holds completed, so a save that changed memory before the
    // store accepted the row would show in the last check.
    DesktopTransferQueueRecord changed = record;
    changed.state = QueueState::cancelled;
    EXPECT_FALSE(impl.persist_bundle_clear_record(changed));
    EXPECT_TRUE(impl.state.error.contains(QStringLiteral("disk refused the row"))) << impl.state.error.toStdString();
    EXPECT_EQ(impl.state.relay_queue_records.front().state, QueueState::completed);
}

TEST(AgentRelayBundleClear, RetainingKeepsTheRecordRetryingWithItsDirectionsMarker)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    for (const auto direction : {DesktopTransferQueueDirection::send, DesktopTransferQueueDirection::receive}) {
        SCOPED_TRACE(static_cast<int>(direction));
        // Stopped on each pass, because the send pass leaves the timer running and the receive
        // pass would otherwise find it active without having armed it.
        impl.schedule_timer.stop();
        const QString queue_id = direction == DesktopTransferQueueDirection::send ? QStringLiteral("s") : QStringLiteral("r");
        const DesktopTransferQueueRecord record = bundle_record(queue_id, direction);
        // The payload is passed apart from the record. It arrives with bundle_cancel_pending set
        // for both directions and without bundle_clear_pending, so the retain has to add the clear
        // marker and, for a receive, drop the cancel marker.
        ASSERT_TRUE(impl.retain_pending_bundle_clear(
            record, json_object_from_compact(record.payload_json), QStringLiteral("waiting")));
        QString error;
        const auto stored = h.store.transfer_queue_record(queue_id, &error);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->state, QueueState::retrying);
        EXPECT_FALSE(stored->user_paused);
        EXPECT_EQ(stored->completed_at, 0);
        // The old value 99 is replaced by a time 5 past the clock, which keeps the retry in the
        // future instead of due at once.
        EXPECT_EQ(stored->next_attempt_at, h.clock->wall.load() + 5);
        EXPECT_EQ(stored->safe_error_message, QStringLiteral("waiting"));
        const QJsonObject payload = json_object_from_compact(stored->payload_json);
        EXPECT_TRUE(payload.value(QStringLiteral("bundle_clear_pending")).toBool());
        EXPECT_EQ(payload.contains(QStringLiteral("bundle_cancel_pending")),
            direction == DesktopTransferQueueDirection::send);
        EXPECT_TRUE(impl.schedule_timer.isActive());
    }

    // An unsaved retain still arms the scheduler so a later pass tries again.
    impl.schedule_timer.stop();
    h.session.state_store_open = false;
    const DesktopTransferQueueRecord record = bundle_record(QStringLiteral("x"), DesktopTransferQueueDirection::send);
    EXPECT_FALSE(impl.retain_pending_bundle_clear(record, {}, QStringLiteral("waiting")));
    EXPECT_TRUE(impl.schedule_timer.isActive());
}

} // namespace agent_relay_bundle_clear_test
