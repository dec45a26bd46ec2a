/*
 * Checks the lookup tables that let relay queue records be found by transfer id or by direction
 * plus resume id, and the list that keeps their order. The tests fill an AgentRelayState with
 * records, call the rebuild, and compare the derived tables with expected values. The records are
 * the source and the tables follow from them, so a change to the records needs another rebuild
 * before the tables match. Lookup by queue id is tested with no rebuild before it.
 */
#include "desktop_agent/relay/desktop_agent_relay_queue_indexes.h"

#include <gtest/gtest.h>

#include <QRandomGenerator>

namespace agent_relay_queue_indexes_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;

// Ids are stored exactly as given, padding included, so a test can tell trimming in the code under
// test from trimming here.
DesktopTransferQueueRecord record(const char *queue_id, const char *transfer_id, const char *resume_id,
    DesktopTransferQueueDirection direction = DesktopTransferQueueDirection::send)
{
    DesktopTransferQueueRecord r;
    r.queue_id = QString::fromUtf8(queue_id);
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.transfer_id = QString::fromUtf8(transfer_id);
    r.resume_id = QString::fromUtf8(resume_id);
    return r;
}

TEST(AgentRelayQueueIndexes, ResumeKeysTakeTheDirectionWord)
{
    const auto receive = record("q", "", "", DesktopTransferQueueDirection::receive);
    const auto send = record("q", "", "");
    // The id comes from the argument, not from the record, whose own resume_id is empty here.
    EXPECT_EQ(relay_resume_key(receive, QStringLiteral(" r1 ")), QStringLiteral("receive:r1"));
    EXPECT_EQ(relay_resume_key(send, QStringLiteral("r1")), QStringLiteral("send:r1"));
    // Only receive is told apart: any other direction value counts as a send.
    EXPECT_EQ(relay_resume_key(record("q", "", "", DesktopTransferQueueDirection::download),
                  QStringLiteral("r1")), QStringLiteral("send:r1"));
    // A blank id gives an empty key, not a bare "send:" that unrelated records would share.
    EXPECT_EQ(relay_resume_key(send, QStringLiteral("  ")), QString());
}

TEST(AgentRelayQueueIndexes, RebuildDescribesTheRecordsAndLaterRecordsWin)
{
    AgentRelayState state;
    // Stale entries go in first to prove that a rebuild replaces old contents instead of adding to
    // them.
    state.relay_send_order = {QStringLiteral("stale")};
    state.relay_queue_ids_by_transfer.insert(QStringLiteral("gone"), QStringLiteral("stale"));
    state.relay_queue_records = {
        record(" relay:a ", " t1 ", "r1"),
        record("relay:b", "t1", " r1 "),
        record("   ", "t9", "r9"),
        record("relay:c", "", "r1", DesktopTransferQueueDirection::receive),
        record("relay:a", "t3", ""),
    };
    rebuild_relay_queue_indexes(state);

    // The first and last records are both relay:a once trimmed; the id is listed once, at its last
    // position, and the blank id is skipped.
    EXPECT_EQ(state.relay_send_order,
        QStringList({QStringLiteral("relay:b"), QStringLiteral("relay:c"), QStringLiteral("relay:a")}));
    // Both t1 records trim to the same key, so relay:b replaces relay:a there.
    const QHash<QString, QString> by_transfer{{QStringLiteral("t1"), QStringLiteral("relay:b")},
        {QStringLiteral("t3"), QStringLiteral("relay:a")}};
    EXPECT_EQ(state.relay_queue_ids_by_transfer, by_transfer);
    const QHash<QString, QString> by_resume{{QStringLiteral("send:r1"), QStringLiteral("relay:b")},
        {QStringLiteral("receive:r1"), QStringLiteral("relay:c")}};
    EXPECT_EQ(state.relay_queue_ids_by_resume_key, by_resume);

    // Forgetting relay:b drops its transfer and send keys; the receive key with the same r1 stays,
    // and so does the send order.
    forget_relay_queue_indexes(state, state.relay_queue_records[1]);
    EXPECT_FALSE(state.relay_queue_ids_by_transfer.contains(QStringLiteral("t1")));
    EXPECT_FALSE(state.relay_queue_ids_by_resume_key.contains(QStringLiteral("send:r1")));
    EXPECT_TRUE(state.relay_queue_ids_by_resume_key.contains(QStringLiteral("receive:r1")));
    EXPECT_EQ(state.relay_send_order.size(), 3);
}

TEST(AgentRelayQueueIndexes, LookupByIdComparesTheTrimmedArgumentExactly)
{
    AgentRelayState state;
    state.relay_queue_records = {record("relay:a", "", ""), record(" relay:b", "", "")};
    EXPECT_EQ(relay_queue_record_by_id(state, QStringLiteral(" relay:a\n")), &state.relay_queue_records[0]);
    // Only the argument is trimmed: the stored " relay:b" keeps its space and does not match.
    EXPECT_EQ(relay_queue_record_by_id(state, QStringLiteral("relay:b")), nullptr);
    EXPECT_EQ(relay_queue_record_by_id(state, QStringLiteral("RELAY:a")), nullptr);
    EXPECT_EQ(relay_queue_record_by_id(state, QString()), nullptr);
}

TEST(AgentRelayQueueIndexes, SendOrderListsEveryQueueIdOnceInRecordOrder)
{
    // The fixed seed makes a failing step repeatable.
    QRandomGenerator random(36);
    AgentRelayState state;
    for (int step = 0; step < 300; ++step) {
        // Twelve queue ids over six transfer ids force both in-place updates and shared transfers.
        const QString id = QStringLiteral("relay:%1").arg(random.bounded(12));
        DesktopTransferQueueRecord r = record("", "", "");
        r.queue_id = id;
        r.transfer_id = QStringLiteral("t%1").arg(random.bounded(6));
        DesktopTransferQueueRecord *existing = relay_queue_record_by_id(state, id);
        if (existing != nullptr)
            *existing = r;
        else
            state.relay_queue_records.push_back(r);
        rebuild_relay_queue_indexes(state);

        QStringList expected;
        QHash<QString, QString> by_transfer;
        for (const auto &each : state.relay_queue_records) {
            expected.append(each.queue_id);
            // Insert overwrites, so the last record in order owns a shared transfer id, as the
            // rebuild must also decide.
            by_transfer.insert(each.transfer_id, each.queue_id);
        }
        ASSERT_EQ(state.relay_send_order, expected);
        ASSERT_EQ(state.relay_queue_ids_by_transfer, by_transfer);
    }
}

} // namespace agent_relay_queue_indexes_test
