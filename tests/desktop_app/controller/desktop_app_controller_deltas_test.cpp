// The transfer deltas and the mirrors of the agent's transfer lists.

#include "desktop_app_controller_fixture.h"

#include <QJsonArray>

#include <algorithm>

namespace desktop_app_controller_deltas_test {

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::ipc::RpcEvent;

QJsonObject relay(const QString &id, const QString &direction = QStringLiteral("send"),
    const QString &queue = {})
{
    QJsonObject transfer { { QStringLiteral("transfer_id"), id },
        { QStringLiteral("direction"), direction },
        { QStringLiteral("state"), QStringLiteral("running") } };
    if (!queue.isEmpty())
        transfer.insert(QStringLiteral("queue_id"), queue);
    return transfer;
}

QJsonObject queue_record(const QString &id, const QString &product, const QString &batch = {},
    const QString &direction = QStringLiteral("send"))
{
    return QJsonObject { { QStringLiteral("queue_id"), id },
        { QStringLiteral("product"), product }, { QStringLiteral("direction"), direction },
        { QStringLiteral("state"), QStringLiteral("running") },
        { QStringLiteral("transfer_id"), id + QStringLiteral("-t") },
        { QStringLiteral("batch_id"), batch } };
}

// The window's Vault Sync root "root", enabled; its records' batch is "vault-sync:root".
void enable_sync_root(DesktopAppControllerTestAccess &access)
{
    vorlen::desktop::DesktopVaultSyncRoot root;
    root.sync_root_id = QStringLiteral("root");
    root.enabled = true;
    access.sync_root() = root;
}

RpcEvent event(const char *name, const QJsonObject &payload)
{
    return { true, QString::fromLatin1(name), 0, payload, {} };
}

DesktopTransferQueueRecord relay_record(const QString &queueId, const QString &resumeId,
    DesktopTransferQueueState state, qint64 created)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queueId;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = state;
    record.resume_id = resumeId;
    record.transfer_id = queueId + QStringLiteral("-t");
    record.created_at = created;
    return record;
}

TEST_F(ControllerFixture, RelayDeltas)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // a: send a1, b: receive a1 (another key with the same transfer id), c: queued by queue id.
    const QJsonArray initial { relay(QStringLiteral("a1")),
        relay(QStringLiteral("a1"), QStringLiteral("receive")),
        relay(QStringLiteral("c1"), QStringLiteral("send"), QStringLiteral("q-c")) };
    const QStringList all { QStringLiteral("send:a1"), QStringLiteral("receive:a1"),
        QStringLiteral("q-c") };

    struct Case
    {
        const char *name;
        QJsonObject payload;
        QStringList keys;
    };
    const QList<Case> cases {
        { "removing a key removes that entry",
            { { QStringLiteral("removed_transfer_ids"), QJsonArray { QStringLiteral("send:a1") } } },
            { QStringLiteral("receive:a1"), QStringLiteral("q-c") } },
        { "removing a transfer id removes every entry with it",
            { { QStringLiteral("removed_transfer_ids"), QJsonArray { QStringLiteral(" a1 ") } } },
            { QStringLiteral("q-c") } },
        { "blank and non-string removals are skipped",
            { { QStringLiteral("removed_transfer_ids"),
                QJsonArray { QStringLiteral("  "), 7, QJsonValue::Null } } },
            all },
        { "an upsert keeps its place, a new key goes last",
            { { QStringLiteral("upserts"),
                QJsonArray { relay(QStringLiteral("n1")), relay(QStringLiteral("a1")) } } },
            all + QStringList { QStringLiteral("send:n1") } },
        { "reset without upserts empties the list", { { QStringLiteral("reset"), true } }, {} },
        { "reset with upserts keeps only them",
            { { QStringLiteral("reset"), true },
                { QStringLiteral("upserts"), QJsonArray { relay(QStringLiteral("z1")) } } },
            { QStringLiteral("send:z1") } },
        { "an empty payload changes nothing", {}, all },
    };
    for (const Case &c : cases) {
        access.snapshot(QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("relay"),
                QJsonObject { { QStringLiteral("transfers"), initial },
                    { QStringLiteral("active_count"), 2 },
                    { QStringLiteral("failed_count"), 1 } } } });
        ASSERT_EQ(access.relay_keys(), all) << c.name;
        ASSERT_EQ(controller->relayTransferCount(), 3) << c.name;
        access.event(event("agent.relayTransfersChanged", c.payload));
        EXPECT_EQ(access.relay_keys(), c.keys) << c.name;
        // Counts the delta does not carry stay as they were.
        EXPECT_EQ(controller->relayTransferCount(), 3) << c.name;
        EXPECT_EQ(controller->relayActiveCount(), 2) << c.name;
        EXPECT_EQ(controller->relayFailedCount(), 1) << c.name;
    }
    access.event(event("agent.relayTransfersChanged",
        { { QStringLiteral("transfer_count"), 9 }, { QStringLiteral("active_count"), "4" } }));
    EXPECT_EQ(controller->relayTransferCount(), 9);
    EXPECT_EQ(controller->relayActiveCount(), 4);
}

TEST_F(ControllerFixture, VaultDeltas)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const auto vault = [](const QString &id) {
        return QJsonObject { { QStringLiteral("transfer_id"), id },
            { QStringLiteral("direction"), QStringLiteral("upload") } };
    };
    QSignalSpy changed(controller.get(), &DesktopAppController::vaultStateChanged);
    access.event(event("agent.vaultTransfersChanged",
        { { QStringLiteral("upserts"),
            QJsonArray { vault(QStringLiteral("v1")), vault(QStringLiteral("v2")),
                QJsonObject {} } } }));
    EXPECT_EQ(access.vault_transfer_ids(), (QStringList { QStringLiteral("v1"), QStringLiteral("v2") }));
    access.event(event("agent.vaultTransfersChanged",
        { { QStringLiteral("removed_transfer_ids"), QJsonArray { QStringLiteral("  ") } } }));
    EXPECT_EQ(access.vault_transfer_ids().size(), 2);
    access.event(event("agent.vaultTransfersChanged",
        { { QStringLiteral("removed_transfer_ids"), QJsonArray { QStringLiteral(" v1 ") } } }));
    EXPECT_EQ(access.vault_transfer_ids(), QStringList { QStringLiteral("v2") });
    access.event(event("agent.vaultTransfersChanged", { { QStringLiteral("reset"), true } }));
    EXPECT_TRUE(access.vault_transfer_ids().isEmpty());
    access.event(event("agent.vaultTransfersChanged", {}));
    EXPECT_EQ(changed.count(), 4);
}

// A whole list after a delta: a snapshot event (`event`) or an answer, with its sequence.
struct ListStep
{
    bool event;
    qint64 sequence;
    QJsonObject list;
};

void feed_lists(DesktopAppControllerTestAccess &access, const std::vector<ListStep> &steps)
{
    for (const ListStep &step : steps) {
        if (step.event)
            access.event(
                RpcEvent { true, QStringLiteral("agent.snapshotChanged"), step.sequence, step.list, {} });
        else
            access.snapshot(step.list, step.sequence);
    }
}

// A transfer-queue delta (`delta`) or a whole list answered, with its sequence.
struct QueueStep
{
    bool delta;
    qint64 sequence;
    QJsonObject payload;
};

void feed_queue_steps(DesktopAppControllerTestAccess &access, const std::vector<QueueStep> &steps)
{
    for (const QueueStep &step : steps) {
        if (step.delta)
            access.event(
                RpcEvent { true, QStringLiteral("agent.transferQueueChanged"), step.sequence, step.payload, {} });
        else
            access.snapshot(step.payload, step.sequence);
    }
}

// A whole list holding the transfer queue `queue`.
QJsonObject queue_list(const QJsonObject &queue)
{
    return QJsonObject { { QStringLiteral("ready"), true }, { QStringLiteral("transfer_queue"), queue } };
}

// The answer to agent.subscribe is read from the agent's last stored snapshot on its control
// thread, so a delta sent while it is on its way can reach the window first. Such an older
// whole list replaced the vault transfers: a transfer the delta ended came back, and one it
// moved on went back to what it was. It keeps the window's word on what a newer delta named
// and changes nothing when older than the whole list the window holds; a new connection
// counts again.
TEST_F(ControllerFixture, AVaultTransferListOlderThanADeltaKeepsWhatTheDeltaSaid)
{
    using vorlen::desktop::vault::VaultTransferState;
    const auto transfer = [](const char *id, qint64 bytes) {
        return QJsonObject { { QStringLiteral("transfer_id"), QString::fromLatin1(id) },
            { QStringLiteral("direction"), QStringLiteral("upload") },
            { QStringLiteral("state"), QStringLiteral("uploading") },
            { QStringLiteral("bytes_total"), QStringLiteral("100") },
            { QStringLiteral("bytes_done"), QString::number(bytes) } };
    };
    const auto list = [](const QJsonArray &transfers) {
        return QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("vault"),
                QJsonObject { { QStringLiteral("transfers"), transfers } } } };
    };
    // Before: v1 at 10 bytes, v2 and v6 as the snapshot of sequence 20 listed them. The delta
    // of sequence 27 ends v2, moves v1 on to 50 and brings v3.
    const QJsonObject before = list({ transfer("v1", 10), transfer("v2", 0), transfer("v6", 0) });
    const QJsonObject delta { { QStringLiteral("removed_transfer_ids"), QJsonArray { QStringLiteral("v2") } },
        { QStringLiteral("upserts"), QJsonArray { transfer("v1", 50), transfer("v3", 0) } } };

    struct Case
    {
        const char *name;
        std::vector<ListStep> after;
        bool reconnect_first;
        QStringList held;
        qint64 v1_bytes;
    };
    const Case cases[] = {
        { "a list built after the delta", { { true, 30, list({ transfer("v1", 60), transfer("v4", 0) }) } },
            false, { QStringLiteral("v1"), QStringLiteral("v4") }, 60 },
        { "an answer built with the delta", { { false, 27, list({ transfer("v1", 50), transfer("v3", 0) }) } },
            false, { QStringLiteral("v1"), QStringLiteral("v3") }, 50 },
        // v5 began before the answer was read and no newer delta names it; v6 ended by then.
        { "an answer older than the delta",
            { { false, 24, list({ transfer("v1", 10), transfer("v2", 0), transfer("v5", 0) }) } },
            false, { QStringLiteral("v1"), QStringLiteral("v3"), QStringLiteral("v5") }, 50 },
        { "an answer older than the whole list after the delta",
            { { true, 29, list({ transfer("v1", 70), transfer("v3", 0) }) },
                { false, 24, list({ transfer("v1", 10), transfer("v2", 0) }) } },
            false, { QStringLiteral("v1"), QStringLiteral("v3") }, 70 },
        { "the newer list that follows the older answer",
            { { false, 24, list({ transfer("v1", 10), transfer("v2", 0) }) },
                { true, 31, list({ transfer("v1", 80) }) } },
            false, { QStringLiteral("v1") }, 80 },
        { "a restarted agent counts from the start",
            { { false, 3, list({ transfer("v1", 5), transfer("v2", 0) }) } }, true,
            { QStringLiteral("v1"), QStringLiteral("v2") }, 5 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        access.snapshot(before, 20);
        access.event(RpcEvent { true, QStringLiteral("agent.vaultTransfersChanged"), 27, delta, {} });
        ASSERT_EQ(access.vault_transfer_ids(),
            (QStringList { QStringLiteral("v1"), QStringLiteral("v3"), QStringLiteral("v6") }));
        ASSERT_EQ(access.vault_transfer(QStringLiteral("v1")).bytes_done, 50);
        if (c.reconnect_first)
            access.connection_changed(true);
        feed_lists(access, c.after);
        EXPECT_EQ(access.vault_transfer_ids(), c.held);
        EXPECT_EQ(access.vault_transfer(QStringLiteral("v1")).bytes_done, c.v1_bytes);
        EXPECT_EQ(access.vault_transfer(QStringLiteral("v1")).state, VaultTransferState::uploading);
    }
}

// The relay transfers follow the same rule as the vault transfers above: a whole list older
// than a relay-transfer delta brought back a transfer the delta had ended, put back an older
// state and took back the delta's counts.
TEST_F(ControllerFixture, ARelayTransferListOlderThanADeltaKeepsWhatTheDeltaSaid)
{
    const auto transfer = [](const char *id, qint64 bytes) {
        return QJsonObject { { QStringLiteral("transfer_id"), QString::fromLatin1(id) },
            { QStringLiteral("direction"), QStringLiteral("send") },
            { QStringLiteral("state"), QStringLiteral("transferring") },
            { QStringLiteral("bytes_total"), 100 }, { QStringLiteral("bytes_sent"), bytes } };
    };
    const auto list = [](const QJsonArray &transfers) {
        return QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("relay"),
                QJsonObject { { QStringLiteral("transfers"), transfers },
                    { QStringLiteral("transfer_count"), transfers.size() } } } };
    };
    const auto keys = [](std::initializer_list<const char *> ids) {
        QStringList result;
        for (const char *id : ids)
            result.append(QStringLiteral("send:") + QString::fromLatin1(id));
        return result;
    };
    // Before: r1 at 10 bytes, r2 and r6 as the snapshot of sequence 20 listed them. The delta
    // of sequence 27 ends r2 and r6, moves r1 on to 50 and brings r3; the agent then holds 3,
    // with r5 that began before the delta and no delta named yet.
    const QJsonObject before = list({ transfer("r1", 10), transfer("r2", 0), transfer("r6", 0) });
    const QJsonObject delta { { QStringLiteral("removed_transfer_ids"),
                                  QJsonArray {
                                      QStringLiteral("send:r2"), QStringLiteral("send:r6") } },
        { QStringLiteral("upserts"), QJsonArray { transfer("r1", 50), transfer("r3", 0) } },
        { QStringLiteral("transfer_count"), 3 } };

    struct Case
    {
        const char *name;
        std::vector<ListStep> after;
        bool reconnect_first;
        QStringList held;
        qint64 r1_bytes;
        int count;
    };
    const Case cases[] = {
        { "a list built after the delta",
            { { true, 30, list({ transfer("r1", 60), transfer("r4", 0) }) } }, false,
            keys({ "r1", "r4" }), 60, 2 },
        { "an answer older than the delta",
            { { false, 24,
                list({ transfer("r1", 10), transfer("r2", 0), transfer("r5", 0),
                    transfer("r6", 0) }) } },
            false, keys({ "r1", "r5", "r3" }), 50, 3 },
        { "an answer older than the whole list after the delta",
            { { true, 29, list({ transfer("r1", 70), transfer("r3", 0) }) },
                { false, 24, list({ transfer("r1", 10), transfer("r2", 0) }) } },
            false, keys({ "r1", "r3" }), 70, 2 },
        { "the newer list that follows the older answer",
            { { false, 24, list({ transfer("r1", 10), transfer("r2", 0) }) },
                { true, 31, list({ transfer("r1", 80) }) } },
            false, keys({ "r1" }), 80, 1 },
        { "a restarted agent counts from the start",
            { { false, 3, list({ transfer("r1", 5), transfer("r2", 0) }) } }, true,
            keys({ "r1", "r2" }), 5, 2 },
        { "a list without a sequence is taken as it is",
            { { false, 0, list({ transfer("r1", 5), transfer("r2", 0) }) } }, false,
            keys({ "r1", "r2" }), 5, 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        access.snapshot(before, 20);
        access.event(
            RpcEvent { true, QStringLiteral("agent.relayTransfersChanged"), 27, delta, {} });
        ASSERT_EQ(access.relay_keys(), keys({ "r1", "r3" }));
        ASSERT_EQ(controller->relayTransferCount(), 3);
        ASSERT_EQ(access.relay_transfer(QStringLiteral("send:r1")).bytes_sent, 50);
        if (c.reconnect_first)
            access.connection_changed(true);
        feed_lists(access, c.after);
        EXPECT_EQ(access.relay_keys(), c.held);
        EXPECT_EQ(access.relay_transfer(QStringLiteral("send:r1")).bytes_sent, c.r1_bytes);
        EXPECT_EQ(controller->relayTransferCount(), c.count);
    }
}

TEST_F(ControllerFixture, QueueSnapshotsAndDeltas)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const QJsonObject section {
        { QStringLiteral("relay_records"),
            QJsonArray { queue_record(QStringLiteral("r1"), QStringLiteral("vault")),
                queue_record(QStringLiteral("r2"), QStringLiteral("relay")) } },
        { QStringLiteral("vault_records"),
            QJsonArray { queue_record(QStringLiteral("v1"), QStringLiteral("relay")),
                queue_record(
                    QStringLiteral("s1"), QStringLiteral("vault"), QStringLiteral("vault-sync:root")) } },
    };
    access.snapshot(QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("transfer_queue"), section } });
    EXPECT_EQ(access.queue_ids(),
        (QStringList { QStringLiteral("r1"), QStringLiteral("r2"), QStringLiteral("s1"),
            QStringLiteral("v1") }));
    // The array says which product a record is, whatever the record claims.
    EXPECT_EQ(access.queue_record(QStringLiteral("r1")).product, DesktopTransferQueueProduct::relay);
    EXPECT_EQ(access.queue_record(QStringLiteral("v1")).product, DesktopTransferQueueProduct::vault);
    EXPECT_EQ(access.relay_queue_id_by_transfer(QStringLiteral("r2-t")), QStringLiteral("r2"));

    // A queue snapshot without a vault list keeps the Vault Sync records.
    access.snapshot(QJsonObject { { QStringLiteral("ready"), true },
        { QStringLiteral("transfer_queue"),
            QJsonObject { { QStringLiteral("relay_records"),
                QJsonArray { queue_record(QStringLiteral("r2"), QStringLiteral("relay")) } } } } });
    EXPECT_EQ(access.queue_ids(), (QStringList { QStringLiteral("r2"), QStringLiteral("s1") }));
    EXPECT_EQ(access.queue_order(), (QList<QString> { QStringLiteral("r2"), QStringLiteral("s1") }));
    EXPECT_TRUE(access.relay_queue_id_by_transfer(QStringLiteral("r1-t")).isEmpty());

    // Deltas: removals first, then upserts; blank ids remove nothing.
    access.event(event("agent.transferQueueChanged",
        { { QStringLiteral("removed_queue_ids"),
              QJsonArray { QStringLiteral(" r2 "), QStringLiteral("  "), QStringLiteral("nope") } },
            { QStringLiteral("vault_records"),
                QJsonArray { queue_record(QStringLiteral("v9"), QStringLiteral("vault")) } } }));
    EXPECT_EQ(access.queue_ids(), (QStringList { QStringLiteral("s1"), QStringLiteral("v9") }));
    EXPECT_EQ(access.queue_order(), (QList<QString> { QStringLiteral("s1"), QStringLiteral("v9") }));
    EXPECT_TRUE(access.relay_queue_id_by_transfer(QStringLiteral("r2-t")).isEmpty());

    // A reset with no records removes every relay and non-sync vault record.
    access.event(event("agent.transferQueueChanged", { { QStringLiteral("reset"), true } }));
    EXPECT_EQ(access.queue_ids(), QStringList { QStringLiteral("s1") });
    EXPECT_EQ(access.queue_order(), QList<QString> { QStringLiteral("s1") });
}

// The agent drops a Vault Sync transfer's record once it has completed. A queue snapshot whose
// list left rows out keeps the Vault Sync records it does not list, so when the delta that drops
// one arrives after such a newer snapshot, its removal still applies: else the root shows
// transfers (and hides Sync Now) with nothing running. Other parts of a late delta stay dropped.
TEST_F(ControllerFixture, ALateDeltaStillEndsTheVaultSyncRecordsItRemoves)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    enable_sync_root(access);
    const QString batch = QStringLiteral("vault-sync:root");
    const auto at = [](const char *name, std::int64_t sequence, const QJsonObject &payload) {
        return RpcEvent { true, QString::fromLatin1(name), sequence, payload, {} };
    };
    access.snapshot(QJsonObject { { QStringLiteral("ready"), true } }, 2);
    access.event(at("agent.transferQueueChanged", 3,
        { { QStringLiteral("vault_records"),
            QJsonArray { queue_record(QStringLiteral("s1"), QStringLiteral("vault"), batch),
                queue_record(QStringLiteral("s2"), QStringLiteral("vault"), batch),
                queue_record(QStringLiteral("v1"), QStringLiteral("vault")) } } }));
    EXPECT_EQ(access.queue_ids(),
        (QStringList { QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("v1") }));
    EXPECT_TRUE(controller->vaultSyncProgressVisible());

    QJsonObject completed = queue_record(QStringLiteral("s2"), QStringLiteral("vault"), batch);
    completed.insert(QStringLiteral("state"), QStringLiteral("completed"));
    access.snapshot(
        QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("transfer_queue"),
                QJsonObject {
                    { QStringLiteral("vault_records"),
                        QJsonArray { completed,
                            queue_record(QStringLiteral("v1"), QStringLiteral("vault")) } },
                    { QStringLiteral("vault_omitted"), 1 } } } },
        5);
    EXPECT_TRUE(controller->vaultSyncProgressVisible());
    // Sent before the snapshot was built, it comes after it: s1's end applies, the rest not.
    QSignalSpy changed(controller.get(), &DesktopAppController::vaultStateChanged);
    access.event(at("agent.transferQueueChanged", 4,
        { { QStringLiteral("removed_queue_ids"), QJsonArray { QStringLiteral(" s1 "), QStringLiteral("v1") } },
            { QStringLiteral("vault_records"),
                QJsonArray { queue_record(QStringLiteral("v2"), QStringLiteral("vault")) } } }));
    EXPECT_EQ(access.queue_ids(), (QStringList { QStringLiteral("s2"), QStringLiteral("v1") }));
    EXPECT_EQ(access.queue_order(), (QList<QString> { QStringLiteral("s2"), QStringLiteral("v1") }));
    EXPECT_FALSE(controller->vaultSyncProgressVisible());
    EXPECT_EQ(changed.count(), 1);
}

// The agent's event path drops the deltas still waiting when a snapshot comes, the removal of
// an ended Vault Sync record among them, so the whole list that follows is the only word on it:
// the window kept the record as running and showed the sync's progress with nothing running.
// A list that left rows out, or one older than a queue delta the window applied, keeps the
// records it does not list and brings back none the window no longer holds.
TEST_F(ControllerFixture, AVaultSyncRecordWhoseRemovalASnapshotSupersededLeavesTheWindow)
{
    const QString batch = QStringLiteral("vault-sync:root");
    const auto list = [&batch](std::initializer_list<const char *> ids, int omitted) {
        QJsonArray records;
        for (const char *id : ids)
            records.append(queue_record(QString::fromLatin1(id), QStringLiteral("vault"), batch));
        QJsonObject queue { { QStringLiteral("vault_records"), records } };
        if (omitted > 0)
            queue.insert(QStringLiteral("vault_omitted"), omitted);
        return QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("transfer_queue"), queue } };
    };
    struct Case
    {
        const char *name;
        QJsonObject list;
        qint64 sequence;
        QStringList held;
    };
    const Case cases[] = {
        { "a whole list after the dropped deltas", list({}, 0), 32, {} },
        { "a whole list built with the last delta", list({ "s3" }, 0), 27, { "s3" } },
        { "a list that left rows out", list({}, 1), 32, { "s1", "s3" } },
        { "a whole list older than the last delta", list({ "s1", "s2" }, 0), 24, { "s1", "s3" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        enable_sync_root(access);
        access.snapshot(list({ "s1", "s2" }, 0), 20);
        access.event(RpcEvent { true, QStringLiteral("agent.transferQueueChanged"), 27,
            { { QStringLiteral("removed_queue_ids"), QJsonArray { QStringLiteral("s2") } },
                { QStringLiteral("vault_records"),
                    QJsonArray {
                        queue_record(QStringLiteral("s3"), QStringLiteral("vault"), batch) } } },
            {} });
        ASSERT_EQ(access.queue_ids(), (QStringList { QStringLiteral("s1"), QStringLiteral("s3") }));

        access.snapshot(c.list, c.sequence);
        EXPECT_EQ(access.queue_ids(), c.held);
        access.rebuild_queue();
        EXPECT_EQ(controller->vaultSyncProgressVisible(), !c.held.isEmpty());
        EXPECT_EQ(controller->transferQueueActiveCount(), c.held.isEmpty() ? 0 : 1);
    }
}

// A late delta's removal ends a Vault Sync record that a newer list which left rows out still
// kept, and names nothing for the lists that follow. A whole list older than a queue delta
// applied, but not older than that snapshot, must not bring it back: nothing would end it
// again, and the root would show a sync running with nothing running.
TEST_F(ControllerFixture, AnOlderQueueListDoesNotBringBackAVaultSyncRecordALateRemovalEnded)
{
    const QString batch = QStringLiteral("vault-sync:root");
    const auto list = [&batch](std::initializer_list<const char *> ids, int omitted) {
        QJsonArray records;
        for (const char *id : ids)
            records.append(queue_record(QString::fromLatin1(id), QStringLiteral("vault"),
                id[0] == 's' ? batch : QString()));
        QJsonObject queue { { QStringLiteral("vault_records"), records } };
        if (omitted > 0)
            queue.insert(QStringLiteral("vault_omitted"), omitted);
        return QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("transfer_queue"), queue } };
    };
    const auto delta = [](qint64 sequence, const QJsonObject &payload) {
        return RpcEvent { true, QStringLiteral("agent.transferQueueChanged"), sequence, payload,
            {} };
    };
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    enable_sync_root(access);
    access.snapshot(list({ "s1", "s2" }, 0), 20);
    // Left out of a newer list, s2 is kept; then a newer delta brings the vault record v1.
    access.snapshot(list({ "s1" }, 1), 30);
    access.event(delta(34,
        { { QStringLiteral("vault_records"),
            QJsonArray { queue_record(QStringLiteral("v1"), QStringLiteral("vault")) } } }));
    ASSERT_EQ(access.queue_ids(),
        (QStringList { QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("v1") }));
    // The delta that ended s2, sent before the snapshot of 30, comes after it.
    access.event(delta(
        25, { { QStringLiteral("removed_queue_ids"), QJsonArray { QStringLiteral("s2") } } }));
    ASSERT_EQ(access.queue_ids(), (QStringList { QStringLiteral("s1"), QStringLiteral("v1") }));

    access.snapshot(list({ "s1", "s2", "v1" }, 0), 32);
    EXPECT_EQ(access.queue_ids(), (QStringList { QStringLiteral("s1"), QStringLiteral("v1") }));
    QList<QString> order = access.queue_order();
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (QList<QString> { QStringLiteral("s1"), QStringLiteral("v1") }));
}

// The relay records of the transfer queue, and any vault record outside a Vault Sync batch,
// follow the rule of the transfer lists: a whole queue list older than a queue delta already
// applied put back a record the delta had removed and an older state of one it had changed,
// and nothing newer came to set them right while the agent was idle. Such a list keeps the
// window's word on what a newer delta named, and changes nothing when older than a reset
// delta; a new connection counts again.
TEST_F(ControllerFixture, AQueueListOlderThanADeltaKeepsWhatTheDeltaSaidOfItsRelayRecords)
{
    using State = DesktopTransferQueueState;
    const auto record = [](const char *id, const char *state, const char *resume = "") {
        return QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(id) },
            { QStringLiteral("direction"), QStringLiteral("send") },
            { QStringLiteral("state"), QString::fromLatin1(state) },
            { QStringLiteral("transfer_id"), QString::fromLatin1(id) + QStringLiteral("-t") },
            { QStringLiteral("resume_id"), QString::fromLatin1(resume) } };
    };
    const auto queue = [](const QJsonArray &relay, const QJsonArray &vault = {}) {
        return QJsonObject { { QStringLiteral("relay_records"), relay },
            { QStringLiteral("vault_records"), vault } };
    };
    const auto list = [&queue](const QJsonArray &relay, const QJsonArray &vault = {}) {
        return QJsonObject { { QStringLiteral("ready"), true },
            { QStringLiteral("transfer_queue"), queue(relay, vault) } };
    };
    // A resumable record is held as the one row of its transfer.
    const QString q7 = QStringLiteral("relay:send:abc");
    const QString q8 = QStringLiteral("relay:send:def");
    // Before, as the snapshot of sequence 20 listed it: q1, q2, q6, q7 running and the vault v1.
    const QJsonObject before = list(
        { record("q1", "running"), record("q2", "running"), record("q6", "running"),
            record("q7", "running", "abc") },
        { record("v1", "running") });
    // The delta of sequence 27 removes q2 and v1, pauses q1 and brings q3 and the resumable q8.
    QJsonObject delta = queue({ record("q1", "paused"), record("q3", "running"),
        record("q8", "running", "def") });
    delta.insert(QStringLiteral("removed_queue_ids"),
        QJsonArray { QStringLiteral("q2"), QStringLiteral("v1") });

    enum class Kind { snapshot_event, answer, delta_event, reconnect };
    struct Step
    {
        Kind kind;
        qint64 sequence = 0;
        QJsonObject payload = {};
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        QStringList held;
        State q1;
    };
    const Step theDelta { Kind::delta_event, 27, delta };
    // The agent as it was before the delta, with q5 that began before it and no delta named.
    const QJsonObject olderList
        = list({ record("q1", "running"), record("q2", "running"), record("q5", "running"),
                   record("q6", "running"), record("q7", "running", "abc") },
            { record("v1", "running") });
    const Case cases[] = {
        { "a list built after the delta",
            { theDelta, { Kind::snapshot_event, 30, list({ record("q1", "completed"), record("q4", "running") }) } },
            { "q1", "q4" }, State::completed },
        { "a record a newer delta removed, then an older list",
            { theDelta,
                { Kind::answer, 24,
                    list({ record("q1", "paused"), record("q2", "running"), record("q3", "running"),
                             record("q7", "running", "abc"), record("q8", "running", "def") },
                        { record("v1", "running") }) } },
            { "q1", "q3", q7, q8 }, State::paused },
        { "a record a newer delta changed, then an older list",
            { theDelta, { Kind::answer, 24, olderList } }, { "q1", "q3", "q5", "q6", q7, q8 },
            State::paused },
        { "an older list, then the newer delta",
            { { Kind::answer, 24, olderList }, theDelta }, { "q1", "q3", "q5", "q6", q7, q8 },
            State::paused },
        { "the newer list that follows the older one",
            { theDelta, { Kind::answer, 24, olderList },
                { Kind::snapshot_event, 31, list({ record("q1", "completed") }) } },
            { "q1" }, State::completed },
        { "an older list after a newer reset",
            { { Kind::delta_event, 27,
                  QJsonObject { { QStringLiteral("reset"), true },
                      { QStringLiteral("relay_records"), QJsonArray { record("q1", "paused") } } } },
                { Kind::answer, 24, olderList } },
            { "q1" }, State::paused },
        { "a reconnect between the delta and the list",
            { theDelta, { Kind::reconnect },
                { Kind::answer, 3, list({ record("q1", "running"), record("q2", "running") }) } },
            { "q1", "q2" }, State::running },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        access.snapshot(before, 20);
        ASSERT_EQ(access.queue_ids(),
            (QStringList { QStringLiteral("q1"), QStringLiteral("q2"), QStringLiteral("q6"), q7,
                QStringLiteral("v1") }));
        for (const Step &step : c.steps) {
            switch (step.kind) {
            case Kind::snapshot_event:
                access.event(RpcEvent {
                    true, QStringLiteral("agent.snapshotChanged"), step.sequence, step.payload, {} });
                break;
            case Kind::answer:
                access.snapshot(step.payload, step.sequence);
                break;
            case Kind::delta_event:
                access.event(RpcEvent { true, QStringLiteral("agent.transferQueueChanged"),
                    step.sequence, step.payload, {} });
                break;
            case Kind::reconnect:
                access.connection_changed(true);
                break;
            }
        }
        QStringList held = c.held;
        held.sort();
        EXPECT_EQ(access.queue_ids(), held);
        EXPECT_EQ(access.queue_record(QStringLiteral("q1")).state, c.q1);
        // Every held record is in the order exactly once, and only they are.
        QList<QString> order = access.queue_order();
        std::sort(order.begin(), order.end());
        EXPECT_EQ(QStringList(order), held);
    }
}

TEST_F(ControllerFixture, RecordsOfOneResumableRelayTransferFoldIntoOne)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.upsert_queue(relay_record(
        QStringLiteral("q1"), QStringLiteral("abc"), DesktopTransferQueueState::completed, 500));
    access.upsert_queue(relay_record(
        QStringLiteral("q2"), QStringLiteral("abc"), DesktopTransferQueueState::running, 300));
    const QString folded = QStringLiteral("relay:send:abc");
    EXPECT_EQ(access.queue_ids(), QStringList { folded });
    EXPECT_EQ(access.queue_order(), QList<QString> { folded });
    const DesktopTransferQueueRecord record = access.queue_record(folded);
    EXPECT_EQ(record.state, DesktopTransferQueueState::running);
    EXPECT_EQ(record.created_at, 300);
    EXPECT_EQ(access.queue_id_for_resume(
                  vorlen::desktop::relay::RelayTransferDirection::send, QStringLiteral(" abc ")),
        folded);
    EXPECT_TRUE(access
                    .queue_id_for_resume(
                        vorlen::desktop::relay::RelayTransferDirection::receive, QStringLiteral("abc"))
                    .isEmpty());

    // A blank queue id is no record.
    access.upsert_queue(relay_record(
        QStringLiteral("  "), QString(), DesktopTransferQueueState::running, 1));
    EXPECT_EQ(access.queue_ids().size(), 1);
}

// A resumable relay transfer shows as one row, held under its resume id, whatever agent rows
// it has. A newer state of the row the window shows replaces it: paused, finished, failed or
// retried, a delta says so at once. Of the transfer's other rows (an earlier attempt), a
// finished one does not hide a live one, and one finished row does not replace another.
TEST_F(ControllerFixture, ANewerStateOfAResumableRelayRowReplacesTheHeldOne)
{
    using State = DesktopTransferQueueState;
    struct Row
    {
        const char *id;
        const char *state;
        bool paused = false;
        int retries = 0;
        const char *error = "";
    };
    const auto rows = [](std::initializer_list<Row> list) {
        QJsonArray array;
        for (const Row &row : list)
            array.append(QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(row.id) },
                { QStringLiteral("direction"), QStringLiteral("send") },
                { QStringLiteral("state"), QString::fromLatin1(row.state) },
                { QStringLiteral("transfer_id"), QString::fromLatin1(row.id) + QStringLiteral("-t") },
                { QStringLiteral("resume_id"), QStringLiteral("abc") },
                { QStringLiteral("display_name"), QStringLiteral("report.pdf") },
                { QStringLiteral("user_paused"), row.paused },
                { QStringLiteral("retry_count"), row.retries },
                { QStringLiteral("safe_error_message"), QString::fromLatin1(row.error) } });
        return QJsonObject { { QStringLiteral("relay_records"), array } };
    };
    const auto list = [&rows](std::initializer_list<Row> list) { return queue_list(rows(list)); };
    using Step = QueueStep;
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        State state;
        bool paused = false;
        int retries = 0;
        const char *error = "";
    };
    const Step running { false, 20, list({ { "q2", "running" } }) };
    const Case cases[] = {
        { "running, then paused", { running, { true, 21, rows({ { "q2", "paused", true } }) } },
            State::paused, true },
        { "running, then completed", { running, { true, 21, rows({ { "q2", "completed" } }) } },
            State::completed },
        { "running, then failed",
            { running, { true, 21, rows({ { "q2", "failed", false, 0, "offline" } }) } },
            State::failed, false, 0, "offline" },
        { "a retry moves on",
            { running, { true, 21, rows({ { "q2", "queued", false, 1 } }) },
                { true, 22, rows({ { "q2", "running", false, 2 } }) } },
            State::running, false, 2 },
        { "failed, then retried: the old error goes",
            { running, { true, 21, rows({ { "q2", "failed", false, 0, "offline" } }) },
                { true, 22, rows({ { "q2", "running", false, 1 } }) } },
            State::running, false, 1 },
        { "an earlier attempt's finished row does not hide the live one",
            { running, { true, 21, rows({ { "q1", "completed" } }) } }, State::running },
        { "nor does it listed after the live one",
            { { false, 20, list({ { "q2", "running" }, { "q1", "completed" } }) } },
            State::running },
        { "nor listed before it",
            { { false, 20, list({ { "q1", "cancelled" }, { "q2", "running" } }) } },
            State::running },
        { "a live row replaces a finished one of another attempt",
            { { false, 20, list({ { "q1", "cancelled" } }) },
                { true, 21, rows({ { "q2", "running" } }) } },
            State::running },
        { "one finished row does not replace another",
            { { false, 20, list({ { "q1", "failed", false, 0, "offline" } }) },
                { true, 21, rows({ { "q2", "cancelled" } }) } },
            State::failed, false, 0, "offline" },
        { "the shown row moves on after another row came",
            { running, { true, 21, rows({ { "q1", "completed" } }) },
                { true, 22, rows({ { "q2", "paused", true } }) } },
            State::paused, true },
        { "a list of both rows, then the live one completes",
            { { false, 20, list({ { "q1", "cancelled" }, { "q2", "running" } }) },
                { true, 21, rows({ { "q2", "completed" } }) } },
            State::completed },
        { "an older list keeps the held row, which still moves on",
            { running, { true, 22, rows({ { "q2", "paused", true } }) },
                { false, 21, list({ { "q2", "running" } }) },
                { true, 23, rows({ { "q2", "completed" } }) } },
            State::completed },
    };
    const QString held = QStringLiteral("relay:send:abc");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        feed_queue_steps(access, c.steps);
        EXPECT_EQ(access.queue_ids(), QStringList { held });
        EXPECT_EQ(access.queue_order(), QList<QString> { held });
        const DesktopTransferQueueRecord record = access.queue_record(held);
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.user_paused, c.paused);
        EXPECT_EQ(record.retry_count, c.retries);
        EXPECT_EQ(record.safe_error_message, QString::fromLatin1(c.error));
        EXPECT_EQ(record.display_name, QStringLiteral("report.pdf"));
        EXPECT_EQ(access.queue_id_for_resume(
                      vorlen::desktop::relay::RelayTransferDirection::send, QStringLiteral("abc")),
            held);
    }
}

// The agent removes a row of a resumable relay transfer by the row's own id (a cleared finished
// row, one its dedupe merged into another), while the window holds the transfer's one record
// under its resume id: the removal found nothing and the record stayed until the next list.
// The record now goes with the last row of its transfer and otherwise shows another of its
// rows, a live one first; a list older than the removal does not undo it.
TEST_F(ControllerFixture, ARemovedRowOfAResumableRelayTransferLeavesItsHeldRecord)
{
    using State = DesktopTransferQueueState;
    const QString held = QStringLiteral("relay:send:abc");
    const auto rows = [](std::initializer_list<std::pair<const char *, const char *>> list) {
        QJsonArray array;
        for (const auto &[id, state] : list)
            array.append(QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(id) },
                { QStringLiteral("direction"), QStringLiteral("send") },
                { QStringLiteral("state"), QString::fromLatin1(state) },
                { QStringLiteral("transfer_id"), QString::fromLatin1(id) + QStringLiteral("-t") },
                { QStringLiteral("resume_id"), QStringLiteral("abc") },
                { QStringLiteral("display_name"), QStringLiteral("report.pdf") } });
        return QJsonObject { { QStringLiteral("relay_records"), array } };
    };
    const auto removed = [](std::initializer_list<const char *> ids) {
        QJsonArray array;
        for (const char *id : ids)
            array.append(QString::fromLatin1(id));
        return QJsonObject { { QStringLiteral("removed_queue_ids"), array } };
    };
    const auto list = queue_list;
    using Step = QueueStep;
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        // The row the held record shows, by its agent id; none when the record is gone.
        const char *shows;
        State state = State::queued;
    };
    const auto first = [&](std::initializer_list<std::pair<const char *, const char *>> listed) {
        return Step { false, 20, list(rows(listed)) };
    };
    const Case cases[] = {
        { "the finished row it shows is cleared",
            { first({ { "q1", "completed" } }), { true, 21, removed({ "q1" }) } }, nullptr },
        { "the row it shows goes: another row of the transfer shows",
            { first({ { "q1", "running" }, { "q2", "paused" } }), { true, 21, removed({ "q1" }) } },
            "q2", State::paused },
        { "a live row before a finished one",
            { first({ { "q1", "running" }, { "q2", "completed" }, { "q3", "queued" } }),
                { true, 21, removed({ "q1" }) } },
            "q3", State::queued },
        { "a row it does not show goes, then the one it shows",
            { first({ { "q1", "running" }, { "q2", "completed" } }),
                { true, 21, removed({ "q2" }) } },
            "q1", State::running },
        { "both go",
            { first({ { "q1", "running" }, { "q2", "completed" } }),
                { true, 21, removed({ "q2" }) }, { true, 22, removed({ "q1" }) } },
            nullptr },
        { "a row a delta brought shows next",
            { first({ { "q1", "running" } }), { true, 21, rows({ { "q2", "queued" } }) },
                { true, 22, rows({ { "q1", "completed" } }) }, { true, 23, removed({ "q1" }) } },
            "q2", State::queued },
        { "the row under the transfer's own id moves on too",
            { first({ { "relay:send:abc", "running" }, { "q1", "completed" } }),
                { true, 21, removed({ "relay:send:abc" }) } },
            "q1", State::completed },
        { "the row under the transfer's own id goes while another shows",
            { first({ { "relay:send:abc", "completed" } }),
                { true, 21, rows({ { "q2", "running" } }) },
                { true, 22, removed({ "relay:send:abc" }) } },
            "q2", State::running },
        { "a row under the transfer's own id it never saw goes while another shows",
            { first({ { "q2", "running" } }), { true, 21, removed({ "relay:send:abc" }) } }, "q2",
            State::running },
        { "an older list after the removal",
            { first({ { "q1", "completed" } }), { true, 22, removed({ "q1" }) },
                { false, 21, list(rows({ { "q1", "completed" } })) } },
            nullptr },
        { "an older list after the move keeps the transfer's rows",
            { first({ { "q1", "running" }, { "q2", "paused" }, { "q3", "completed" } }),
                { true, 22, removed({ "q1" }) },
                { false, 21,
                    list(
                        rows({ { "q1", "running" }, { "q2", "paused" }, { "q3", "completed" } })) },
                { true, 23, removed({ "q2" }) } },
            "q3", State::completed },
        { "a list older than a newer reset keeps the transfer's rows",
            { first({ { "q1", "running" } }),
                { true, 22,
                    QJsonObject { { QStringLiteral("reset"), true },
                        { QStringLiteral("relay_records"),
                            rows({ { "q1", "running" }, { "q2", "paused" } })
                                .value(QStringLiteral("relay_records")) } } },
                { false, 21, list(rows({ { "q1", "running" } })) },
                { true, 23, removed({ "q1" }) } },
            "q2", State::paused },
        { "a newer list says which rows the transfer has",
            { first({ { "q1", "running" }, { "q2", "paused" } }),
                { false, 30, list(rows({ { "q1", "running" } })) },
                { true, 31, removed({ "q1" }) } },
            nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        feed_queue_steps(access, c.steps);
        const QString resumeId = access.queue_id_for_resume(
            vorlen::desktop::relay::RelayTransferDirection::send, QStringLiteral("abc"));
        if (!c.shows) {
            EXPECT_TRUE(access.queue_ids().isEmpty())
                << access.queue_ids().join(u',').toStdString();
            EXPECT_TRUE(access.queue_order().isEmpty());
            EXPECT_TRUE(resumeId.isEmpty());
            continue;
        }
        EXPECT_EQ(access.queue_ids(), QStringList { held });
        EXPECT_EQ(access.queue_order(), QList<QString> { held });
        EXPECT_EQ(resumeId, held);
        const DesktopTransferQueueRecord record = access.queue_record(held);
        EXPECT_EQ(record.transfer_id, QString::fromLatin1(c.shows) + QStringLiteral("-t"));
        EXPECT_EQ(record.state, c.state);
        EXPECT_EQ(record.display_name, QStringLiteral("report.pdf"));
    }
}

TEST_F(ControllerFixture, QueueRefreshesAreBatchedAndTerminalOnesComeAtOnce)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    ASSERT_TRUE(wait_until([&] { return !access.refresh_timer_running(); }));

    access.begin_batch();
    for (int i = 0; i < 10; ++i)
        access.upsert_queue(relay_record(QStringLiteral("q%1").arg(i), QString(),
            DesktopTransferQueueState::completed, 1));
    // Nothing is scheduled while the batch is open; its end schedules one refresh.
    EXPECT_FALSE(access.refresh_timer_running());
    EXPECT_TRUE(access.refresh_pending());
    access.end_batch();
    EXPECT_TRUE(access.refresh_timer_running());
    EXPECT_EQ(access.refresh_interval(), 0);
    ASSERT_TRUE(wait_until([&] { return !access.refresh_pending(); }));
    EXPECT_FALSE(access.refresh_timer_running());
    access.end_batch(); // unbalanced: harmless

    // A running change waits 250 ms; a terminal one pulls it to now.
    access.upsert_queue(
        relay_record(QStringLiteral("q1"), QString(), DesktopTransferQueueState::running, 1));
    EXPECT_TRUE(access.refresh_timer_running());
    EXPECT_EQ(access.refresh_interval(), 250);
    access.upsert_queue(
        relay_record(QStringLiteral("q1"), QString(), DesktopTransferQueueState::failed, 1));
    EXPECT_EQ(access.refresh_interval(), 0);
    ASSERT_TRUE(wait_until([&] { return !access.refresh_pending(); }));
}

} // namespace desktop_app_controller_deltas_test
