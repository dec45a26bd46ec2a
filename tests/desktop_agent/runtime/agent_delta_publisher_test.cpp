/*
 * Feeds change and removal marks to the runtime delta publisher and reads the events it sends.
 * Marks gather until a flush timer fires; a flush then sends up to three events, for queue
 * records, relay transfers and vault transfers, each with the next number of a sequence shared
 * with the snapshot publisher. The rows of an event come from the marks, while its counts and tile
 * totals come from the relay and vault state at the time of the flush. Most tests fire the timer
 * by hand, and two use the publisher's own timer.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime/desktop_agent_runtime_delta_publisher.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QThread>

#include <gtest/gtest.h>

#include <string_view>

#include "support/wait_until.h"

#include <atomic>
#include <map>
#include <optional>

namespace agent_delta_publisher_test {

using namespace vorlen::desktop::agent_detail;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::relay::RelayTransferDirection;
using vorlen::desktop::relay::RelayTransferSnapshot;
using vorlen::desktop::relay::RelayTransferState;
using vorlen::desktop::vault::VaultTransferSnapshot;

// Snapshots and deltas are recorded in the same list, so its order is the order of sending across
// both publishers.
struct SentEvent
{
    QString name;
    std::int64_t sequence;
    QJsonObject payload;
};

// With no queue id the publisher keys the transfer by direction and transfer id. The direction
// stays at its default, which makes the key of t1 "send:t1".
RelayTransferSnapshot relay_transfer(const QString &transfer_id, RelayTransferState state,
                                     const QString &queue_id = {}, qint64 sent = 0)
{
    RelayTransferSnapshot snapshot;
    snapshot.transfer_id = transfer_id;
    snapshot.queue_id = queue_id;
    snapshot.state = state;
    snapshot.bytes_sent = sent;
    return snapshot;
}

DesktopTransferQueueRecord queue_record(const QString &queue_id, DesktopTransferQueueProduct product)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = product;
    return record;
}

// Sorted, so that a comparison does not depend on the order in which the publisher lists the ids.
QStringList strings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &item : value.toArray())
        out << item.toString();
    out.sort();
    return out;
}

// Goes through QVariant so that numbers and strings compare as text: a bytes_sent of 7 reads as
// "7", and a missing key as an empty string. Each column is sorted by itself, so two columns of
// the same rows need not line up.
QStringList field(const QJsonValue &records, const char *key)
{
    QStringList out;
    for (const QJsonValue &item : records.toArray())
        out << item.toObject().value(QLatin1String(key)).toVariant().toString();
    out.sort();
    return out;
}

// The flush timer is in the test's hand: it sees each start and fires it when told.
class AgentDeltaPublisherTest : public ::testing::Test
{
protected:
    // The publishers are built with the members, before this runs, but the clock is going before a
    // test makes its first mark.
    void SetUp() override { clock.start(); }

    // The counter behind both kinds of event. The snapshot publisher holds it by reference and the
    // delta publisher reaches it through the snapshot publisher, so it must be declared ahead of
    // them, as must the stores and states they refer to.
    std::int64_t sequence = 0;
    QElapsedTimer clock;
    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    // Both states are handed over by reference or pointer, so what a test changes after a mark but
    // before fire() is what the flush counts.
    AgentRelayState relay;
    AgentVaultState vault;
    std::vector<SentEvent> sent;
    // The delay of each timer start, in order. Its size shows how many flushes were scheduled,
    // even where a later start replaced the callback of an earlier one.
    std::vector<int> timer_starts;
    std::function<void()> pending_fire;
    // Free places reported for the event path. A flush wants three, one for each event it may
    // send, so the default of 4 never holds one back.
    int event_room = 4;

    // The snapshots built here carry nothing but their sequence, which is all these tests read
    // from them.
    AgentSnapshotPublisher snapshots{
        sequence,
        [this](const QString &name, std::int64_t s, const QJsonObject &payload) {
            sent.push_back({name, s, payload});
        },
        command_service, clock, store,
        [](std::int64_t s) {
            return QJsonObject{{QStringLiteral("sequence"), static_cast<qint64>(s)}};
        },
        1000};

    // Optional so that a test can destroy the publisher early while pending_fire still holds its
    // callback.
    std::optional<AgentRuntimeDeltaPublisher> deltas{std::in_place,
        AgentRuntimeDeltaPublisher::Dependencies{
            &command_service,
            [this](const QString &name, std::int64_t s, const QJsonObject &payload) {
                // Every delta leaves after the snapshot store already holds its sequence.
                EXPECT_GE(store.load()->sequence, s);
                sent.push_back({name, s, payload});
            },
            &snapshots,
            [this]() -> const AgentRelayState & { return relay; },
            &vault,
            250,
            [this](int delay_ms, std::function<void()> fire) {
                timer_starts.push_back(delay_ms);
                pending_fire = std::move(fire);
            },
            [this] { return event_room; }}};

    void fire()
    {
        ASSERT_TRUE(pending_fire) << "no flush pending";
        // The slot is emptied before the callback runs, because a flush may schedule the next one
        // from inside. Clearing it afterwards would throw that new callback away.
        std::exchange(pending_fire, {})();
    }

    // Returns null when no event has the name; a duplicate is recorded as a failure and the last
    // one is returned. The pointer leads into sent, so it is good only until the next flush or
    // clear.
    const SentEvent *only(const QString &name)
    {
        const SentEvent *found = nullptr;
        for (const SentEvent &event : sent) {
            if (event.name == name) {
                EXPECT_EQ(found, nullptr) << "more than one " << name.toStdString();
                found = &event;
            }
        }
        return found;
    }
};

TEST_F(AgentDeltaPublisherTest, ABurstOfRelayMarksFlushesOnceWithTheLastSnapshotOfEachKey)
{
    // Fills the state the counts are taken from. Only t1 is marked below, so the other five can
    // show up in the counts but not among the rows.
    relay.transfers = {relay_transfer(QStringLiteral("t1"), RelayTransferState::transferring),
                       relay_transfer(QStringLiteral("t2"), RelayTransferState::queued),
                       relay_transfer(QStringLiteral("t3"), RelayTransferState::paused),
                       relay_transfer(QStringLiteral("t4"), RelayTransferState::completed),
                       relay_transfer(QStringLiteral("t5"), RelayTransferState::failed),
                       relay_transfer(QStringLiteral("t6"), RelayTransferState::cancelled)};
    // All ten marks have the key send:t1, so each replaces the one before and a single row with 10
    // bytes sent is left.
    for (int i = 1; i <= 10; ++i) {
        deltas->mark_relay_transfer_changed(
            relay_transfer(QStringLiteral("t1"), RelayTransferState::transferring, {}, i));
    }
    ASSERT_EQ(timer_starts, std::vector<int>{250}) << "one timer per burst, from its first mark";
    EXPECT_TRUE(sent.empty());

    fire();
    ASSERT_EQ(sent.size(), 1u);
    const SentEvent &event = sent[0];
    EXPECT_EQ(event.name, QStringLiteral("agent.relayTransfersChanged"));
    EXPECT_EQ(event.sequence, 1);
    EXPECT_EQ(event.payload.value(QStringLiteral("sequence")).toInteger(), 1);
    // The default of true makes a missing or non-boolean reset fail the check.
    EXPECT_FALSE(event.payload.value(QStringLiteral("reset")).toBool(true));
    const QJsonArray upserts = event.payload.value(QStringLiteral("upserts")).toArray();
    ASSERT_EQ(upserts.size(), 1);
    EXPECT_EQ(upserts[0].toObject().value(QStringLiteral("bytes_sent")).toVariant().toLongLong(),
              10);
    // Six transfers are listed although one row is sent. Active is t1 transferring plus t2 queued,
    // which gives 2.
    EXPECT_EQ(event.payload.value(QStringLiteral("transfer_count")).toInt(), 6);
    // Queued counts as active here, paused does not; cancelled is in no count.
    EXPECT_EQ(event.payload.value(QStringLiteral("active_count")).toInt(), 2);
    EXPECT_EQ(event.payload.value(QStringLiteral("completed_count")).toInt(), 1);
    EXPECT_EQ(event.payload.value(QStringLiteral("failed_count")).toInt(), 1);

    // The next mark starts a new window.
    deltas->mark_relay_transfer_changed(
        relay_transfer(QStringLiteral("t1"), RelayTransferState::transferring, {}, 11));
    EXPECT_EQ(timer_starts.size(), 2u);
}

TEST_F(AgentDeltaPublisherTest, AnUnchangedRelaySnapshotSendsNothingUntilItsQueueRecordGoes)
{
    const RelayTransferSnapshot snapshot =
        relay_transfer(QStringLiteral("t1"), RelayTransferState::transferring,
                       QStringLiteral("q1"), 5);
    deltas->mark_relay_transfer_changed(snapshot);
    fire();
    sent.clear();

    // The publisher remembers the JSON it last sent for a key and drops an equal one when it is
    // marked, before any timer starts.
    deltas->mark_relay_transfer_changed(snapshot);
    EXPECT_FALSE(pending_fire) << "identical JSON schedules nothing";
    EXPECT_EQ(timer_starts.size(), 1u);

    // The blanks are trimmed. The transfer was published under its queue id, so the removal names
    // q1 and not t1 in removed_transfer_ids as well.
    deltas->mark_relay_queue_removed(QStringLiteral(" q1 "));
    fire();
    ASSERT_NE(only(QStringLiteral("agent.transferQueueChanged")), nullptr);
    EXPECT_EQ(strings(only(QStringLiteral("agent.transferQueueChanged"))
                          ->payload.value(QStringLiteral("removed_queue_ids"))),
              QStringList{QStringLiteral("q1")});
    ASSERT_NE(only(QStringLiteral("agent.relayTransfersChanged")), nullptr);
    EXPECT_EQ(strings(only(QStringLiteral("agent.relayTransfersChanged"))
                          ->payload.value(QStringLiteral("removed_transfer_ids"))),
              QStringList{QStringLiteral("q1")});
    sent.clear();

    // The removal also made the publisher forget what it had sent for q1, so the very snapshot
    // that was dropped above goes out again.
    deltas->mark_relay_transfer_changed(snapshot);
    fire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.value(QStringLiteral("upserts")).toArray().size(), 1);
}

TEST_F(AgentDeltaPublisherTest, AChangeAndARemovalOfOneQueueRecordInAWindowCancelToTheLast)
{
    struct Case
    {
        const char *name;
        DesktopTransferQueueProduct product;
        bool removed_last;
    };
    const Case cases[] = {
        {"relay change then removal", DesktopTransferQueueProduct::relay, true},
        {"relay removal then change", DesktopTransferQueueProduct::relay, false},
        {"vault change then removal", DesktopTransferQueueProduct::vault, true},
        {"vault removal then change", DesktopTransferQueueProduct::vault, false},
    };
    for (const Case &c : cases) {
        // One publisher serves all four cases. Each case ends with a flush, so the next starts
        // with no marks waiting.
        sent.clear();
        const bool is_relay = c.product == DesktopTransferQueueProduct::relay;
        auto change = [&] {
            const DesktopTransferQueueRecord record = queue_record(QStringLiteral("q1"), c.product);
            is_relay ? deltas->mark_relay_queue_changed(record)
                     : deltas->mark_vault_queue_changed(record);
        };
        auto remove = [&] {
            is_relay ? deltas->mark_relay_queue_removed(QStringLiteral("q1"))
                     : deltas->mark_vault_queue_removed(QStringLiteral("q1"));
        };
        if (c.removed_last) {
            change();
            remove();
        } else {
            remove();
            change();
        }
        fire();
        // Looked up by name, so an event of another kind in the same flush does not disturb the
        // check.
        const SentEvent *event = only(QStringLiteral("agent.transferQueueChanged"));
        ASSERT_NE(event, nullptr) << c.name;
        const QJsonObject &payload = event->payload;
        const QString records_key = is_relay ? QStringLiteral("relay_records")
                                             : QStringLiteral("vault_records");
        // The last mark takes the id out of the opposite list. Change then removal gives one
        // removed id and no record; removal then change gives no removed id and one record.
        EXPECT_EQ(payload.value(QStringLiteral("removed_queue_ids")).toArray().size(),
                  c.removed_last ? 1 : 0)
            << c.name;
        EXPECT_EQ(payload.value(records_key).toArray().size(), c.removed_last ? 0 : 1) << c.name;
    }
}

// A vault transfer the agent let go (a superseded failed sync row, a changed source's upload)
// was never named in a delta: the window kept the last state it had heard of, and a failed or
// paused sync row it still counted kept the sync's progress shown while the sync read current.
TEST_F(AgentDeltaPublisherTest, AVaultTransferLeavingTheListIsNamedAndTheLastMarkOfAWindowWins)
{
    struct Case
    {
        const char *name;
        std::vector<const char *> marks; // "change" or "remove", in order
        bool removed;
        bool upserted;
    };
    // The first case removes a transfer that no delta has carried before, and it must be named all
    // the same.
    const Case cases[] = {
        {"removed", {"remove"}, true, false},
        {"changed then removed", {"change", "remove"}, true, false},
        {"removed then changed again", {"remove", "change"}, false, true},
    };
    for (const Case &c : cases) {
        sent.clear();
        VaultTransferSnapshot transfer;
        transfer.transfer_id = QStringLiteral("t1");
        transfer.state = vorlen::desktop::vault::VaultTransferState::failed;
        for (const char *mark : c.marks) {
            // The marks are plain C strings, so without the string_view this would compare
            // addresses instead of text.
            if (std::string_view(mark) == "change")
                deltas->mark_vault_transfer_changed(transfer);
            else
                deltas->mark_vault_transfer_removed(QStringLiteral(" t1 "));
        }
        fire();
        const SentEvent *event = only(QStringLiteral("agent.vaultTransfersChanged"));
        ASSERT_NE(event, nullptr) << c.name;
        const QJsonArray removed = event->payload.value(QStringLiteral("removed_transfer_ids")).toArray();
        const QJsonArray upserts = event->payload.value(QStringLiteral("upserts")).toArray();
        EXPECT_EQ(removed.size(), c.removed ? 1 : 0) << c.name;
        if (c.removed) {
            // The mark was made with blanks around the id; the event has to carry it trimmed.
            EXPECT_EQ(removed.at(0).toString(), QStringLiteral("t1")) << c.name;
        }
        EXPECT_EQ(upserts.size(), c.upserted ? 1 : 0) << c.name;
        // A flush that sent everything must not leave another one scheduled.
        EXPECT_FALSE(pending_fire) << c.name;
    }
}

TEST_F(AgentDeltaPublisherTest, AClearedOrHistoryOnlyRelayRecordWithdrawsItsTransferInTheSameFlush)
{
    // One relay record and two vault records are held, which gives the counts of 1 and 2 below
    // even though the delta carries three relay rows and no vault row.
    relay.relay_queue_records = {queue_record(QStringLiteral("a"), DesktopTransferQueueProduct::relay)};
    vault.vault_records = {queue_record(QStringLiteral("v1"), DesktopTransferQueueProduct::vault),
                           queue_record(QStringLiteral("v2"), DesktopTransferQueueProduct::vault)};
    // Published first, so that the publisher has a transfer under each queue id to withdraw. Each
    // transfer id equals its queue id, so the removed ids read the same either way.
    for (const char *id : {"a", "b", "c"}) {
        deltas->mark_relay_transfer_changed(relay_transfer(
            QString::fromLatin1(id), RelayTransferState::transferring, QString::fromLatin1(id)));
    }
    fire();
    sent.clear();

    DesktopTransferQueueRecord cleared = queue_record(QStringLiteral("a"), DesktopTransferQueueProduct::relay);
    cleared.activity_cleared = true;
    DesktopTransferQueueRecord history = queue_record(QStringLiteral("b"), DesktopTransferQueueProduct::relay);
    history.payload_json = QStringLiteral(R"({"history_only":true})");
    DesktopTransferQueueRecord unreadable = queue_record(QStringLiteral("c"), DesktopTransferQueueProduct::relay);
    unreadable.payload_json = QStringLiteral("{not json");
    // All three go out as changed queue records. Being cleared or history-only also withdraws the
    // transfer, which holds for a and b but not for c.
    deltas->mark_relay_queue_changed(cleared);
    deltas->mark_relay_queue_changed(history);
    deltas->mark_relay_queue_changed(unreadable);
    fire();

    const SentEvent *queue = only(QStringLiteral("agent.transferQueueChanged"));
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(field(queue->payload.value(QStringLiteral("relay_records")), "queue_id"),
              (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    EXPECT_EQ(queue->payload.value(QStringLiteral("relay_count")).toInt(), 1);
    EXPECT_EQ(queue->payload.value(QStringLiteral("vault_count")).toInt(), 2);
    const SentEvent *transfers = only(QStringLiteral("agent.relayTransfersChanged"));
    ASSERT_NE(transfers, nullptr);
    // Unreadable payload JSON is not history-only.
    EXPECT_EQ(strings(transfers->payload.value(QStringLiteral("removed_transfer_ids"))),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}

// A snapshot of a long list left rows out and the window added them to its tiles; a delta that
// brings one back must let the window take it off again, so a long list's delta carries the
// list's totals by tile, and a short one (nothing left out) does not.
TEST_F(AgentDeltaPublisherTest, ADeltaOfAListPastTheRowLimitCarriesItsTotalsByTile)
{
    relay.relay_queue_records = {queue_record(QStringLiteral("a"), DesktopTransferQueueProduct::relay)};
    // Rows 0 to 1099 are completed, 1100 to 1149 failed and 1150 to 1199 running. The first 100
    // are cleared and count nowhere, so done is 1100 - 100 = 1000, with 50 errors and 50 active.
    for (int i = 0; i < 1200; ++i) {
        DesktopTransferQueueRecord row =
            queue_record(QStringLiteral("v%1").arg(i), DesktopTransferQueueProduct::vault);
        row.state = i < 1100 ? DesktopTransferQueueState::completed
                    : i < 1150 ? DesktopTransferQueueState::failed
                               : DesktopTransferQueueState::running;
        row.activity_cleared = i < 100;
        vault.vault_records.push_back(row);
    }
    // One marked row is enough to get the totals, since they are taken over the whole list and not
    // over the rows in the delta.
    deltas->mark_vault_queue_changed(vault.vault_records.back());
    fire();
    const SentEvent *queue = only(QStringLiteral("agent.transferQueueChanged"));
    ASSERT_NE(queue, nullptr);
    // The relay list holds a single record, so no row can have been left out and its totals are
    // not sent.
    EXPECT_FALSE(queue->payload.contains(QStringLiteral("relay_tiles")));
    EXPECT_EQ(queue->payload.value(QStringLiteral("vault_tiles")).toObject(),
              (QJsonObject{{QStringLiteral("done"), 1000},
                           {QStringLiteral("errors"), 50},
                           {QStringLiteral("active"), 50}}));
}

// The list's totals counted each Cloud child as a row of its own, while the window counts
// the aggregate's row alone: its held rows then covered less than the totals said, and a
// delta left the left-out count too high. The totals count a child through its aggregate.
TEST_F(AgentDeltaPublisherTest, ADeltaOfALongListCountsACloudChildThroughItsAggregate)
{
    // 1000 completed rows, the aggregate and two children make 1003, enough for the totals to be
    // sent.
    for (int i = 0; i < 1000; ++i) {
        DesktopTransferQueueRecord row =
            queue_record(QStringLiteral("r%1").arg(i), DesktopTransferQueueProduct::relay);
        row.state = DesktopTransferQueueState::completed;
        relay.relay_queue_records.push_back(row);
    }
    DesktopTransferQueueRecord aggregate =
        queue_record(QStringLiteral("agg"), DesktopTransferQueueProduct::relay);
    aggregate.transfer_id = QStringLiteral("agg");
    aggregate.state = DesktopTransferQueueState::running;
    aggregate.payload_json = QStringLiteral(R"({"cloud_parent_draft":true})");
    relay.relay_queue_records.push_back(aggregate);
    for (const auto state : {DesktopTransferQueueState::running, DesktopTransferQueueState::failed}) {
        DesktopTransferQueueRecord child = queue_record(
            QStringLiteral("agg:%1").arg(relay.relay_queue_records.size()),
            DesktopTransferQueueProduct::relay);
        child.state = state;
        // This link to the aggregate's transfer id is what marks the record as a child.
        child.payload_json = QStringLiteral(R"({"cloud_parent_transfer_id":"agg"})");
        relay.relay_queue_records.push_back(child);
    }
    deltas->mark_relay_queue_changed(aggregate);
    fire();
    const SentEvent *queue = only(QStringLiteral("agent.transferQueueChanged"));
    ASSERT_NE(queue, nullptr);
    // QJsonObject keeps its keys sorted, so the text can be compared as it is. Counted as rows of
    // their own, the children would add one active and one error; here the aggregate alone gives
    // active 1, and the errors tile is absent rather than 0.
    EXPECT_EQ(QJsonDocument(queue->payload.value(QStringLiteral("relay_tiles")).toObject())
                  .toJson(QJsonDocument::Compact)
                  .toStdString(),
              R"({"active":1,"done":1000})");
}

TEST_F(AgentDeltaPublisherTest, ThreeEventsTakeConsecutiveSequencesAfterTheSnapshotsAndStoreTheLast)
{
    // Takes sequence 1, so the three deltas must get 2, 3 and 4.
    snapshots.broadcast_snapshot();
    sent.clear();

    VaultTransferSnapshot vault_transfer;
    vault_transfer.transfer_id = QStringLiteral(" v1 ");
    // Marked in the opposite order to the one expected below: the events leave as queue records,
    // relay transfers, vault transfers, whatever was marked first.
    deltas->mark_vault_transfer_changed(vault_transfer);
    deltas->mark_relay_transfer_changed(relay_transfer(QStringLiteral("t1"), RelayTransferState::queued));
    deltas->mark_vault_queue_changed(queue_record(QStringLiteral("q1"), DesktopTransferQueueProduct::vault));
    fire();

    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].name, QStringLiteral("agent.transferQueueChanged"));
    EXPECT_EQ(sent[1].name, QStringLiteral("agent.relayTransfersChanged"));
    EXPECT_EQ(sent[2].name, QStringLiteral("agent.vaultTransfersChanged"));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // The number in the payload and the one passed beside it must agree, for i = 0 both being
        // 2.
        EXPECT_EQ(sent[i].sequence, static_cast<std::int64_t>(2 + i));
        EXPECT_EQ(sent[i].payload.value(QStringLiteral("sequence")).toInteger(), sent[i].sequence);
    }
    // The store ends at the number of the last delta, so the next snapshot continues with 5 and
    // neither repeats nor skips one.
    EXPECT_EQ(store.load()->sequence, 4);
    EXPECT_TRUE(sent[2].payload.value(QStringLiteral("removed_transfer_ids")).toArray().isEmpty());
    EXPECT_EQ(snapshots.broadcast_snapshot().value(QStringLiteral("sequence")).toInteger(), 5);
}

// The IPC server refuses an event above this many bytes and drops every client.
constexpr qsizetype kEventBudget = 16776704;

QString uuid()
{
    // Full-length ids, so that the measured event sizes are close to those of real rows.
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// One file of a folder upload as the agent holds it: ids, names and a path of a few levels.
void mark_folder_file(AgentRuntimeDeltaPublisher &deltas, int index, const QString &batch)
{
    // Padded to five digits, so index 42 gives file-00042.txt and the names are all equally long.
    const QString name = QStringLiteral("file-%1.txt").arg(index, 5, 10, QLatin1Char('0'));
    // Spreads the files over 97 folders; index 100 lands in module-3.
    const QString relative = QStringLiteral("project/src/module-%1/%2").arg(index % 97).arg(name);
    // A fresh id for each file keeps the marks apart. Two files under one key would merge into one
    // row and the totals at the end would fall short.
    DesktopTransferQueueRecord record = queue_record(QStringLiteral("vault-upload:") + uuid(),
                                                     DesktopTransferQueueProduct::vault);
    record.workspace_id = uuid();
    record.transfer_id = uuid();
    record.display_name = name;
    record.batch_id = batch;
    record.payload_json = QJsonDocument(QJsonObject{{QStringLiteral("relative_path"), relative}})
                              .toJson(QJsonDocument::Compact);
    record.created_at = record.updated_at = 1767100000 + index;
    // Each file makes two marks, a queue record and a transfer, tied together by the transfer,
    // workspace and batch ids.
    deltas.mark_vault_queue_changed(record);

    VaultTransferSnapshot transfer;
    transfer.transfer_id = record.transfer_id;
    transfer.file_name = name;
    transfer.local_path = QStringLiteral("/home/someone/work/") + relative;
    transfer.vault_id = uuid();
    transfer.workspace_id = record.workspace_id;
    transfer.parent_object_id = uuid();
    transfer.batch_id = batch;
    transfer.relative_path = relative;
    transfer.bytes_total = 100;
    deltas.mark_vault_transfer_changed(transfer);
}

TEST_F(AgentDeltaPublisherTest, TenThousandFilesOfAFolderUploadGoOutInSlicesFarBelowTheEventLimit)
{
    constexpr int kFiles = 10000;
    const QString batch = QStringLiteral("vault-upload-batch:") + uuid();
    for (int i = 0; i < kFiles; ++i)
        mark_folder_file(*deltas, i, batch);
    // Only the number of records matters, so they are left at their defaults. It can be set after
    // the marks, because the count is read when a flush runs.
    vault.vault_records.resize(kFiles);

    // How often each id arrived. The size of a map shows that no file was lost, and a count of 1
    // that none was sent twice.
    std::map<QString, int> queue_rows;
    std::map<QString, int> transfer_rows;
    std::int64_t last_sequence = 0;
    int flushes = 0;
    // A flush that leaves marks behind schedules the next one from inside fire(), so the loop ends
    // when a flush has nothing more to send.
    while (pending_fire) {
        // Turns a publisher that keeps rescheduling itself into a failure instead of a test that
        // hangs.
        ASSERT_LT(++flushes, 200) << "the slices never end";
        const std::size_t before = sent.size();
        fire();
        for (std::size_t i = before; i < sent.size(); ++i) {
            const SentEvent &event = sent[i];
            // Must rise from event to event and also from one slice to the next.
            EXPECT_GT(event.sequence, last_sequence);
            last_sequence = event.sequence;
            const qsizetype bytes = QJsonDocument(event.payload).toJson(QJsonDocument::Compact).size();
            // A sixteenth of the limit is 1048544 bytes, measured on the compact JSON of the
            // payload.
            EXPECT_LT(bytes, kEventBudget / 16) << event.name.toStdString();
            if (event.name == QStringLiteral("agent.transferQueueChanged")) {
                // Each slice reports the full list, not the number of rows it carries.
                EXPECT_EQ(event.payload.value(QStringLiteral("vault_count")).toInt(), kFiles);
                for (const QJsonValue &row : event.payload.value(QStringLiteral("vault_records")).toArray())
                    ++queue_rows[row.toObject().value(QStringLiteral("queue_id")).toString()];
            } else {
                // No relay transfer is marked in this test, so what is not a queue event here is a
                // vault transfer event.
                for (const QJsonValue &row : event.payload.value(QStringLiteral("upserts")).toArray())
                    ++transfer_rows[row.toObject().value(QStringLiteral("transfer_id")).toString()];
            }
        }
    }
    // The first flush keeps its debounce; the slices after it follow without one.
    ASSERT_FALSE(timer_starts.empty());
    // Only the first start has to use the configured 250 ms.
    EXPECT_EQ(timer_starts.front(), 250);
    EXPECT_GT(flushes, 1);
    EXPECT_EQ(queue_rows.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(transfer_rows.size(), static_cast<std::size_t>(kFiles));
    for (const auto &[id, count] : queue_rows)
        ASSERT_EQ(count, 1) << id.toStdString();
    for (const auto &[id, count] : transfer_rows)
        ASSERT_EQ(count, 1) << id.toStdString();
}

TEST_F(AgentDeltaPublisherTest, AFlushWaitsWhileTheEventPathIsFullAndThenSendsTheMergedMarks)
{
    DesktopTransferQueueRecord first = queue_record(QStringLiteral("q1"), DesktopTransferQueueProduct::vault);
    deltas->mark_vault_queue_changed(first);
    deltas->mark_relay_transfer_changed(relay_transfer(QStringLiteral("t1"), RelayTransferState::queued));
    // Fewer places than one flush may send: sending now would overflow and drop every client.
    event_room = 2;
    fire();
    EXPECT_TRUE(sent.empty());
    // A held-back flush has to start the timer again itself, since no new mark may ever come to do
    // it.
    ASSERT_TRUE(pending_fire) << "the waiting marks were dropped";

    // Marks made during the wait join those already held: the renamed q1 replaces its older row,
    // q2 is added, and t1 moves on to 7 bytes.
    first.display_name = QStringLiteral("newest");
    deltas->mark_vault_queue_changed(first);
    deltas->mark_vault_queue_changed(queue_record(QStringLiteral("q2"), DesktopTransferQueueProduct::vault));
    deltas->mark_relay_transfer_changed(
        relay_transfer(QStringLiteral("t1"), RelayTransferState::transferring, {}, 7));
    fire();
    EXPECT_TRUE(sent.empty());

    event_room = 3;
    fire();
    const SentEvent *queue = only(QStringLiteral("agent.transferQueueChanged"));
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(field(queue->payload.value(QStringLiteral("vault_records")), "queue_id"),
              (QStringList{QStringLiteral("q1"), QStringLiteral("q2")}));
    // The empty name belongs to q2 and sorts first, so this list is not in the order of the ids
    // above.
    EXPECT_EQ(field(queue->payload.value(QStringLiteral("vault_records")), "display_name"),
              (QStringList{QString(), QStringLiteral("newest")}));
    const SentEvent *relay_event = only(QStringLiteral("agent.relayTransfersChanged"));
    ASSERT_NE(relay_event, nullptr);
    EXPECT_EQ(field(relay_event->payload.value(QStringLiteral("upserts")), "bytes_sent"),
              QStringList{QStringLiteral("7")});
    EXPECT_FALSE(pending_fire);
}

TEST_F(AgentDeltaPublisherTest, RelayTransfersAreKeyedByQueueIdOrDirectionAndTransferId)
{
    // The same transfer id is used in both directions. The keys receive:t1 and send:t1 keep them
    // apart, so both rows are sent.
    RelayTransferSnapshot receive = relay_transfer(QStringLiteral("t1"), RelayTransferState::queued);
    receive.direction = RelayTransferDirection::receive;
    deltas->mark_relay_transfer_changed(receive);
    deltas->mark_relay_transfer_changed(relay_transfer(QStringLiteral("t1"), RelayTransferState::queued));
    // One queue id, two transfer ids: the later replaces the earlier.
    deltas->mark_relay_transfer_changed(
        relay_transfer(QStringLiteral("t2"), RelayTransferState::queued, QStringLiteral("q2")));
    deltas->mark_relay_transfer_changed(
        relay_transfer(QStringLiteral("t3"), RelayTransferState::queued, QStringLiteral("q2")));
    fire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(field(sent[0].payload.value(QStringLiteral("upserts")), "transfer_id"),
              (QStringList{QStringLiteral("t1"), QStringLiteral("t1"), QStringLiteral("t3")}));

    // Withdrawn by those keys, the same snapshots count as changed again.
    deltas->mark_relay_queue_removed(QStringLiteral("receive:t1"));
    deltas->mark_relay_queue_removed(QStringLiteral("q2"));
    fire();
    sent.clear();
    // The same three snapshots again. Those under receive:t1 and q2 were forgotten with their
    // removal and go out, while the one under send:t1 equals what was last sent and is dropped,
    // which leaves two rows.
    deltas->mark_relay_transfer_changed(receive);
    deltas->mark_relay_transfer_changed(relay_transfer(QStringLiteral("t1"), RelayTransferState::queued));
    deltas->mark_relay_transfer_changed(
        relay_transfer(QStringLiteral("t3"), RelayTransferState::queued, QStringLiteral("q2")));
    fire();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.value(QStringLiteral("upserts")).toArray().size(), 2)
        << "only the send keyed send:t1 was still published";
}

TEST_F(AgentDeltaPublisherTest, EmptyKeysAreDroppedAndSendNothing)
{
    // Has a queue id but no transfer id, and the queue id does not save it.
    deltas->mark_relay_transfer_changed(relay_transfer(QString(), RelayTransferState::queued,
                                                       QStringLiteral("q1")));
    deltas->mark_vault_transfer_changed(VaultTransferSnapshot{});
    // Blanks alone are trimmed to an empty key and treated like no id at all.
    deltas->mark_relay_queue_changed(queue_record(QStringLiteral("  "), DesktopTransferQueueProduct::relay));
    deltas->mark_vault_queue_changed(queue_record(QString(), DesktopTransferQueueProduct::vault));
    deltas->mark_relay_queue_removed(QStringLiteral(" "));
    deltas->mark_vault_queue_removed(QString());
    // Dropped at the mark itself, so not even a timer starts and there is no flush that could send
    // an empty event.
    EXPECT_TRUE(timer_starts.empty());
}

TEST_F(AgentDeltaPublisherTest, APendingFlushNeverRunsAgainstADestroyedPublisher)
{
    deltas->mark_vault_queue_removed(QStringLiteral("q1"));
    deltas.reset();
    // The test still owns the callback and runs it after the publisher is gone, so the callback
    // has to notice that by itself and touch nothing of it.
    fire();
    EXPECT_TRUE(sent.empty());
    // No number may be used up either, or clients would see a gap with no event behind it.
    EXPECT_EQ(sequence, 0);
}

TEST(AgentDeltaPublisherTimer, TheDefaultTimerFlushesOnTheContextAndDiesWithThePublisher)
{
    std::int64_t sequence = 0;
    QElapsedTimer clock;
    clock.start();
    AgentIpcRuntimeCommandService command_service;
    AgentIpcSnapshotStore store;
    AgentRelayState relay;
    AgentVaultState vault;
    std::vector<QString> sent;
    // No send function is given, because this test broadcasts no snapshot and records deltas only.
    AgentSnapshotPublisher snapshots(sequence, {}, command_service, clock, store,
                                     [](std::int64_t) { return QJsonObject(); }, 1000);
    auto make = [&] {
        // The empty timer function makes the publisher use its own timer, here with a delay of 1
        // ms. No function for the event room is given, and flushes go ahead without one.
        return std::make_unique<AgentRuntimeDeltaPublisher>(AgentRuntimeDeltaPublisher::Dependencies{
            &command_service,
            [&](const QString &name, std::int64_t, const QJsonObject &) { sent.push_back(name); },
            &snapshots, [&]() -> const AgentRelayState & { return relay; }, &vault, 1, {}});
    };

    auto deltas = make();
    deltas->mark_vault_queue_removed(QStringLiteral("q1"));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return sent.size() == 1; }));

    // The mark starts a real timer, and the publisher is destroyed before the event loop gets a
    // chance to fire it.
    deltas->mark_vault_queue_removed(QStringLiteral("q2"));
    deltas.reset();
    // Let the destroyed publisher's timer come due; nothing may arrive.
    EXPECT_FALSE(vf::test_support::wait_until([&] { return sent.size() > 1; }, 50));
    // The first flush took number 1; the mark that died with its publisher took none.
    EXPECT_EQ(sequence, 1);
}

// A change marked during start-up starts its flush timer on the main thread, and the context
// then moves to the runtime thread: the flush runs there, never beside the runtime's own work.
TEST_F(AgentDeltaPublisherTest, AFlushStartedBeforeTheContextMovedRunsOnTheThreadItMovedTo)
{
    QThread runtime;
    runtime.start();
    QObject context;
    // Atomic because the runtime thread writes it while this thread polls it.
    std::atomic<QThread *> flushed_on{nullptr};
    std::optional<AgentRuntimeDeltaPublisher> moved{std::in_place,
        AgentRuntimeDeltaPublisher::Dependencies{&context,
            [&flushed_on](const QString &, std::int64_t, const QJsonObject &) {
                flushed_on.store(QThread::currentThread());
            },
            &snapshots, [this]() -> const AgentRelayState & { return relay; }, &vault, 1, {}}};
    // Starts the 1 ms timer on this thread. No events are processed before the move below, so it
    // cannot fire here first.
    moved->mark_relay_queue_changed(queue_record(QStringLiteral("relay:q1"), DesktopTransferQueueProduct::relay));
    // moveToThread takes the children of an object and their running timers along, so the pending
    // flush comes due on the runtime thread.
    context.moveToThread(&runtime);
    EXPECT_TRUE(vf::test_support::wait_until([&] { return flushed_on.load() != nullptr; }, 10000));
    EXPECT_EQ(flushed_on.load(), &runtime);
    // Back home before it goes: the publisher's own object is its child.
    QMetaObject::invokeMethod(&context, [&context] { context.moveToThread(QCoreApplication::instance()->thread()); },
        Qt::BlockingQueuedConnection);
    // An object can only be moved away by the thread it lives in, which is why the move back ran
    // on the runtime thread. The blocking call has waited for it, so the publisher is destroyed on
    // the thread its object belongs to again.
    moved.reset();
    // The thread must have ended before its QThread goes out of scope, since destroying a running
    // one is fatal.
    runtime.quit();
    runtime.wait();
}

} // namespace agent_delta_publisher_test
