// The relay screen's list (which transfers show, their order, the new send row's focus), its
// row actions, and the transfer queue's rows and actions.

#include "desktop_app_controller_fixture.h"

#include "desktop_app/controller/desktop_app_controller_detail.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>

using vf::test_support::wait_until;
using vorlen::desktop::DesktopAgentStartupResult;
using vorlen::desktop::relay::RelayTransferSnapshot;

namespace {

// The extra fields are inserted after the defaults, and inserting an existing key replaces its
// value. A caller can therefore turn the default send into a receive by passing its own direction.
QJsonObject transfer(const QString &id, const QString &state, const QJsonObject &extra = {})
{
    QJsonObject object { { QStringLiteral("transfer_id"), id },
        { QStringLiteral("direction"), QStringLiteral("send") },
        { QStringLiteral("state"), state } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The queue's counterpart to transfer(), keyed by queue_id, with the same override rule. The link
// between a record and a transfer is not made here: a test that needs it passes transfer_id,
// resume_id or a matching queue_id in the extra fields.
QJsonObject record(const QString &queueId, const QString &state, const QJsonObject &extra = {})
{
    QJsonObject object { { QStringLiteral("queue_id"), queueId },
        { QStringLiteral("product"), QStringLiteral("relay") },
        { QStringLiteral("direction"), QStringLiteral("send") },
        { QStringLiteral("state"), state } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// Both record lists are written even when empty, so a snapshot built here states the whole queue.
// It carries no counts of left-out rows; the long-list tests add those to the transfer_queue
// object themselves.
QJsonObject snapshot_of(const QJsonArray &transfers, const QJsonArray &relayRecords = {},
    const QJsonArray &vaultRecords = {})
{
    return { { QStringLiteral("ready"), true },
        { QStringLiteral("relay"), QJsonObject { { QStringLiteral("transfers"), transfers } } },
        { QStringLiteral("transfer_queue"),
            QJsonObject { { QStringLiteral("relay_records"), relayRecords },
                { QStringLiteral("vault_records"), vaultRecords } } } };
}

// The ids are read through the model's role, as a view would read them, so the result reflects
// both which rows are shown and their order.
QStringList shown_transfer_ids(DesktopAppController &controller)
{
    QStringList ids;
    auto *model = qobject_cast<QAbstractItemModel *>(controller.relayTransfers());
    for (int i = 0; i < model->rowCount(); ++i)
        ids.append(model->index(i, 0).data(RelayTransferListModel::TransferIdRole).toString());
    return ids;
}

// A failed live send whose retries ran out, resumable under its server id "s1".
QJsonObject exhausted(const QString &id)
{
    // These fields work together with a queue record: the list keeps such a row when a failed
    // record for it has resume_id "s1", the same id as server_transfer_id here. Changing "s1" in
    // one place breaks that match in the tests below.
    return transfer(id, QStringLiteral("failed"),
        { { QStringLiteral("resume_eligible"), true },
            { QStringLiteral("last_error_category"), QStringLiteral("retry_exhausted") },
            { QStringLiteral("server_transfer_id"), QStringLiteral("s1") } });
}

// Member `i` of the folder download "vault-download:big", in `state`, with `extra` merged in.
QJsonObject folder_download_member(int i, const char *state, const QJsonObject &extra = {})
{
    // created_at rises with the member number, so member 3 (103) is newer than member 1 (101). The
    // shared batch_id is what gathers the members under one folder row.
    QJsonObject row { { QStringLiteral("queue_id"), QStringLiteral("m%1").arg(i) },
        { QStringLiteral("product"), QStringLiteral("vault") },
        { QStringLiteral("direction"), QStringLiteral("download") },
        { QStringLiteral("state"), QString::fromLatin1(state) },
        { QStringLiteral("batch_id"), QStringLiteral("vault-download:big") },
        { QStringLiteral("created_at"), 100 + i } };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        row.insert(it.key(), it.value());
    return row;
}

// The row and queue actions among what reached the agent; snapshots may start other requests.
QList<ScriptedAgentServer::Request> action_requests(const ScriptedAgentServer &server)
{
    // The filter matches three relay methods by name and the queue and sync methods by prefix.
    // Arrival order is kept, because callers compare the requests by position; a new action
    // outside these names would go unseen until it is added here.
    static const QStringList methods { QStringLiteral("relay.cancelTransfer"),
        QStringLiteral("relay.resumeTransfer"), QStringLiteral("relay.retryBundleChild") };
    QList<ScriptedAgentServer::Request> found;
    for (const auto &request : server.requests())
        if (methods.contains(request.method) || request.method.startsWith(QLatin1String("transferQueue."))
            || request.method.startsWith(QLatin1String("vault.sync.")))
            found.append(request);
    return found;
}

// The role is read at column 0 of the given row. Row numbers are valid just until the next
// rebuild, so callers look a row up by its id first, unless the list has a single row.
QVariant queue_row(DesktopAppController &controller, int row, TransferQueueListModel::Role role)
{
    auto *model = qobject_cast<QAbstractItemModel *>(controller.transferQueue());
    return model->index(row, 0).data(role);
}

} // namespace

// The rules behind the table: zero and negative sizes give an empty text, plain bytes have no
// decimals, values below ten units have two decimals and larger ones have one. TiB is the largest
// unit, so 2048 TiB is not turned into a bigger one.
TEST(DesktopAppControllerDetail, HumanSizeText)
{
    // The border cases show that the unit and the number of decimals are chosen before rounding.
    // 10239 bytes are 9.999 KiB, still below ten, so two decimals round it to "10.00 KiB", while
    // 10240 gives "10.0 KiB". Likewise 1048575 bytes stay in KiB and read "1024.0 KiB" instead of
    // "1.00 MiB".
    const struct
    {
        qint64 bytes;
        const char *text;
    } cases[] = {
        { -1, "" },
        { 0, "" },
        { 1, "1 B" },
        { 1023, "1023 B" },
        { 1024, "1.00 KiB" },
        { 1536, "1.50 KiB" },
        { 10239, "10.00 KiB" },
        { 10240, "10.0 KiB" },
        { 1048575, "1024.0 KiB" },
        { 1048576, "1.00 MiB" },
        { 1073741824, "1.00 GiB" },
        { 5368709120, "5.00 GiB" },
        { 1099511627776LL * 2048, "2048.0 TiB" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(desktop_app_controller_detail::human_size_text(c.bytes), QString::fromUtf8(c.text))
            << c.bytes;
}

TEST(DesktopAppControllerDetail, SyncRowIds)
{
    using desktop_app_controller_detail::sync_queue_id_for_root;
    using desktop_app_controller_detail::sync_root_id_from_queue_id;
    // Blanks are removed twice: around the whole id, then around what follows the prefix. " sync:
    // r1 " becomes "sync: r1" and then "r1".
    EXPECT_EQ(sync_root_id_from_queue_id(QStringLiteral(" sync: r1 ")), QStringLiteral("r1"));
    // A prefix with no root behind it yields no value. The prefix is also case-sensitive, so
    // "Sync:r1" is treated as an ordinary queue id.
    EXPECT_FALSE(sync_root_id_from_queue_id(QStringLiteral("sync:")));
    EXPECT_FALSE(sync_root_id_from_queue_id(QStringLiteral("Sync:r1")));
    EXPECT_EQ(sync_queue_id_for_root(QStringLiteral(" r1 ")), QStringLiteral("sync:r1"));
    // A blank root gives an empty id and not a bare "sync:", which the reverse function would
    // reject.
    EXPECT_EQ(sync_queue_id_for_root(QStringLiteral(" ")), QString());
}

TEST_F(ControllerFixture, RelayListShowsWhatTheRulesKeep)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // This record ties to the exhausted transfer in two ways: transfer_id names the row "t1", and
    // resume_id "s1" equals the transfer's server id. The case with "s2" below breaks just the
    // second tie, and the row disappears.
    const QJsonObject failedRecord = record(QStringLiteral("q1"), QStringLiteral("failed"),
        { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
            { QStringLiteral("resume_id"), QStringLiteral("s1") } });
    // Each case pairs one transfer with its queue records, since a row's state alone does not
    // decide. A completed live send is hidden, while the same state with cloud_backed or a Cloud
    // link stays; a record marked history_only or activity_cleared hides a row that would
    // otherwise show.
    const struct
    {
        const char *name;
        QJsonObject transfer;
        QJsonArray records;
        bool shown;
    } cases[] = {
        { "running live", transfer(QStringLiteral("t1"), QStringLiteral("transferring")), {}, true },
        { "completed live", transfer(QStringLiteral("t1"), QStringLiteral("completed")), {}, false },
        { "completed cloud_backed",
            transfer(QStringLiteral("t1"), QStringLiteral("completed"),
                { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") } }),
            {}, true },
        { "cloud_backed, its record history only",
            transfer(QStringLiteral("t1"), QStringLiteral("completed"),
                { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
                    { QStringLiteral("queue_id"), QStringLiteral("q9") } }),
            { record(QStringLiteral("q9"), QStringLiteral("completed"),
                { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
                    { QStringLiteral("history_only"), true } }) },
            false },
        { "running, its record activity cleared",
            transfer(QStringLiteral("t1"), QStringLiteral("transferring"),
                { { QStringLiteral("queue_id"), QStringLiteral("q9") } }),
            { record(QStringLiteral("q9"), QStringLiteral("running"),
                { { QStringLiteral("activity_cleared"), true } }) },
            false },
        { "completed live send with a v2 Cloud link",
            transfer(QStringLiteral("t1"), QStringLiteral("completed"),
                { { QStringLiteral("share_url"),
                    QStringLiteral("https://x.example.test/r#k=1&cloud=v2") } }),
            {}, true },
        { "upper-case V2",
            transfer(QStringLiteral("t1"), QStringLiteral("completed"),
                { { QStringLiteral("share_url"),
                    QStringLiteral("https://x.example.test/r#cloud=V2") } }),
            {}, false },
        { "v3",
            transfer(QStringLiteral("t1"), QStringLiteral("completed"),
                { { QStringLiteral("share_url"),
                    QStringLiteral("https://x.example.test/r#cloud=v3") } }),
            {}, false },
        { "retry exhausted with its failed record", exhausted(QStringLiteral("t1")),
            { failedRecord }, true },
        { "retry exhausted, record resumes another id",
            [] {
                // The transfer's queue_id points at the alias of the record that resumes "s2",
                // while its own server id is still "s1". Being found through the queue is not
                // enough: the ids to resume must agree too, so the row is hidden.
                QJsonObject t = exhausted(QStringLiteral("t1"));
                t.insert(QStringLiteral("queue_id"), QStringLiteral("relay:send:s2"));
                return t;
            }(),
            { record(QStringLiteral("q1"), QStringLiteral("failed"),
                { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
                    { QStringLiteral("resume_id"), QStringLiteral("s2") } }) },
            false },
        { "retry exhausted without its record", exhausted(QStringLiteral("t1")), {}, false },
    };
    // The cases share one controller, and each snapshot replaces the one before. A row shown by
    // one case must therefore vanish when the next case hides it, even though most cases use the
    // same id "t1".
    for (const auto &c : cases) {
        access.snapshot(snapshot_of({ c.transfer }, c.records));
        // The count property and the model's row count are checked side by side because the screen
        // can read either, and they must agree.
        EXPECT_EQ(controller->relayVisibleTransferCount(), c.shown ? 1 : 0) << c.name;
        EXPECT_EQ(qobject_cast<QAbstractItemModel *>(controller->relayTransfers())->rowCount(),
            c.shown ? 1 : 0)
            << c.name;
    }

    // The failed record folds under its resume alias, and the snapshot finds it there; a
    // vault record of the same ids does not count.
    access.snapshot(snapshot_of({ exhausted(QStringLiteral("t1")) },
        { failedRecord }));
    EXPECT_EQ(shown_transfer_ids(*controller), QStringList { QStringLiteral("t1") });
    // The copy keeps the ids "t1" and "s1" and changes just the product. It is passed in the vault
    // list with an empty relay list, so a match by ids alone would wrongly keep the row.
    QJsonObject vaultRecord = failedRecord;
    vaultRecord.insert(QStringLiteral("product"), QStringLiteral("vault"));
    access.snapshot(snapshot_of({ exhausted(QStringLiteral("t1")) }, {}, { vaultRecord }));
    EXPECT_EQ(controller->relayVisibleTransferCount(), 0);
    access.snapshot(snapshot_of({}));
    EXPECT_EQ(controller->relayVisibleTransferCount(), 0);
    EXPECT_TRUE(access.relay_list_update().isEmpty());
}

// Two orders are checked: that of the visible relay rows and that of the whole queue. Rows with a
// queue record sort by the record's created_at, not by their place in the transfers list.
TEST_F(ControllerFixture, RelayListOrderFollowsTheQueueNewestFirst)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    const auto queued = [](const char *id, qint64 created) {
        return record(QString::fromLatin1(id), QStringLiteral("running"),
            { { QStringLiteral("created_at"), created } });
    };
    const auto on = [](const char *id, const char *queue) {
        return transfer(QString::fromLatin1(id), QStringLiteral("transferring"),
            { { QStringLiteral("queue_id"), QString::fromLatin1(queue) } });
    };
    // b and c are queue-backed (c newer); a and d have no record and come first, last arrived
    // first.
    access.snapshot(snapshot_of(
        { transfer(QStringLiteral("a"), QStringLiteral("transferring")), on("b", "qb"),
            on("c", "qc"), transfer(QStringLiteral("d"), QStringLiteral("queued")) },
        { queued("qb", 100), queued("qc", 200) }));
    // The transfers arrive as a, b, c, d. Rows d and a have no record, so they lead in reverse
    // order of arrival; then c with created_at 200 stands before b with 100.
    EXPECT_EQ(shown_transfer_ids(*controller),
        (QStringList { QStringLiteral("d"), QStringLiteral("a"), QStringLiteral("c"),
            QStringLiteral("b") }));

    // Newest first by creation; equal times by the later upsert; relay keys without a record
    // last, in key order.
    access.snapshot(snapshot_of({ transfer(QStringLiteral("z"), QStringLiteral("queued")),
                                    transfer(QStringLiteral("y"), QStringLiteral("queued")) },
        { queued("q100", 100), queued("q200", 200), queued("e1", 150), queued("e2", 150) }));
    // e1 and e2 share the time 150, so the one written later, e2, comes first. The two transfers
    // without a record get keys made of direction and id, and "send:y" precedes "send:z" although
    // z arrived first.
    EXPECT_EQ(access.queue_newest_first(),
        (QStringList { QStringLiteral("q200"), QStringLiteral("e2"), QStringLiteral("e1"),
            QStringLiteral("q100"), QStringLiteral("send:y"), QStringLiteral("send:z") }));
}

TEST_F(ControllerFixture, NewSendRowIsAnnouncedOnceWhicheverComesFirst)
{
    // The agent's acceptance of a send and the snapshot with its new row may arrive in either
    // order, so both are played, each on a new controller. The outcome must be the same: one focus
    // signal and one started signal.
    for (const bool acceptanceFirst : { true, false }) {
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        // The row "old" must be known before the focus is armed; otherwise it would count as new
        // and could be announced in place of the real one.
        access.snapshot(snapshot_of({ transfer(QStringLiteral("old"), QStringLiteral("queued")) }));
        QSignalSpy focus(controller.get(), &DesktopAppController::relayTransferFocusRequested);
        QSignalSpy started(controller.get(), &DesktopAppController::relayTransferStarted);
        access.arm_relay_focus();
        // The snapshot brings two unknown rows. "in" is a receive and comes earlier in the list,
        // so picking the first new row regardless of its direction would announce the wrong one.
        const QJsonObject withNew = snapshot_of(
            { transfer(QStringLiteral("old"), QStringLiteral("queued")),
                transfer(QStringLiteral("in"), QStringLiteral("queued"),
                    { { QStringLiteral("direction"), QStringLiteral("receive") } }),
                transfer(QStringLiteral("new"), QStringLiteral("waiting_for_receiver")) });
        if (acceptanceFirst) {
            access.acknowledge_start(QStringLiteral("send"), QString());
            // The acceptance names no transfer, as its id is empty, so there is nothing to focus
            // until a snapshot shows the row.
            EXPECT_EQ(focus.count(), 0);
            access.snapshot(withNew);
        } else {
            access.snapshot(withNew);
            // A new row without an acceptance is not announced either, since the start has not
            // been confirmed yet.
            EXPECT_EQ(focus.count(), 0);
            access.acknowledge_start(QStringLiteral("send"), QString());
        }
        ASSERT_EQ(focus.count(), 1) << acceptanceFirst;
        // The focus signal carries the row's key, direction and transfer id joined by a colon, and
        // not the bare transfer id.
        EXPECT_EQ(focus.at(0).at(0).toString(), QStringLiteral("send:new"));
        ASSERT_EQ(started.count(), 1);
        EXPECT_EQ(started.at(0).at(0).toString(), QStringLiteral("send"));
        EXPECT_EQ(started.at(0).at(1).toString(), QString());
        // Focus went idle: later snapshots announce nothing.
        access.snapshot(snapshot_of({ transfer(QStringLiteral("newer"), QStringLiteral("queued")) }));
        // The announcement is spent after one use. Another new send row does not raise the count
        // until the focus is armed again.
        EXPECT_EQ(focus.count(), 1);
    }
}

// The calls mix accepted and refused actions on purpose. Four of the eight calls before the first
// wait are accepted, and the requests are then checked by position, so a refused call that was
// sent anyway would shift them or break the count.
TEST_F(ControllerFixture, RelayRowActionsSendTheirParams)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // t2 stays listed only for its Cloud link; its queue record is gone.
    QJsonObject orphan = exhausted(QStringLiteral("t2"));
    // Without this link the row would be hidden, because an exhausted send needs its failed record
    // to stay listed. The link keeps it on screen, so the resume attempt below meets a visible row
    // that cannot be resumed.
    orphan.insert(QStringLiteral("share_url"), QStringLiteral("https://x.example.test/r#cloud=v1"));
    access.snapshot(snapshot_of(
        { transfer(QStringLiteral("t1"), QStringLiteral("transferring"),
              { { QStringLiteral("queue_id"), QStringLiteral("q1") } }),
            orphan },
        { record(QStringLiteral("q1"), QStringLiteral("running")) }));

    EXPECT_FALSE(controller->relayCancelTransfer(QStringLiteral("   ")));
    // The row is addressed by its queue id, with blanks to be trimmed. The request then names q1
    // as both transfer_id and queue_id.
    EXPECT_TRUE(controller->relayCancelTransfer(QStringLiteral(" q1 ")));
    EXPECT_TRUE(controller->relayCancelTransfer(QStringLiteral("t1")));
    // A blank child id is refused even though the transfer id is good; the next call shows that "
    // c1 " is trimmed to "c1".
    EXPECT_FALSE(controller->relayRetryBundleChild(QStringLiteral("t1"), QStringLiteral(" ")));
    EXPECT_TRUE(controller->relayRetryBundleChild(QStringLiteral("t1"), QStringLiteral(" c1 ")));
    // The exhausted t2 has no queue record left to resume it: nothing is sent.
    EXPECT_FALSE(controller->relayResumeTransfer(QStringLiteral("t2")));
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("The saved transfer is no longer available to resume."));
    // t1 is not an exhausted send, so its resume goes straight to relay.resumeTransfer and needs
    // no failed record.
    EXPECT_TRUE(controller->relayResumeTransfer(QStringLiteral("t1")));
    EXPECT_FALSE(controller->relayResumeTransfer(QStringLiteral(" ")));
    EXPECT_EQ(controller->relayError(), QStringLiteral("No transfer was selected."));

    ASSERT_TRUE(wait_until([&] { return action_requests(*server_).size() == 4; }));
    // Both helpers read the recorded requests anew at each call. That is why they can still be
    // used for index 4 after the fifth request has arrived.
    const auto params = [&](int i) { return action_requests(*server_).at(i).params; };
    const auto method = [&](int i) { return action_requests(*server_).at(i).method; };
    EXPECT_EQ(method(0), QStringLiteral("relay.cancelTransfer"));
    EXPECT_EQ(params(0),
        (QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("q1") },
            { QStringLiteral("queue_id"), QStringLiteral("q1") } }));
    // Addressed by its transfer id, the row is sent with an empty queue_id, although the transfer
    // does have the queue id q1. The key itself is still present.
    EXPECT_EQ(params(1),
        (QJsonObject { { QStringLiteral("transfer_id"), QStringLiteral("t1") },
            { QStringLiteral("queue_id"), QString() } }));
    EXPECT_EQ(method(2), QStringLiteral("relay.retryBundleChild"));
    EXPECT_EQ(params(2).value(QStringLiteral("child_id")).toString(), QStringLiteral("c1"));
    EXPECT_EQ(method(3), QStringLiteral("relay.resumeTransfer"));

    // The exhausted row with its failed record resumes through the queue.
    access.snapshot(snapshot_of({ exhausted(QStringLiteral("t2")) },
        { record(QStringLiteral("q2"), QStringLiteral("failed"),
            { { QStringLiteral("transfer_id"), QStringLiteral("t2") },
                { QStringLiteral("resume_id"), QStringLiteral("s1") } }) }));
    // The same t2 that was refused above now has a failed record whose resume_id equals its server
    // id "s1", and so the resume is accepted.
    EXPECT_TRUE(controller->relayResumeTransfer(QStringLiteral("t2")));
    ASSERT_TRUE(wait_until([&] { return action_requests(*server_).size() == 5; }));
    EXPECT_EQ(method(4), QStringLiteral("transferQueue.resume"));
    // The request names the record by its resume alias, built from relay, the direction and the
    // resume id. The record's own id "q2" is not what is sent.
    EXPECT_EQ(params(4).value(QStringLiteral("queue_id")).toString(),
        QStringLiteral("relay:send:s1"));

}

// Just the cancel reports the missing agent on the relay error line. The error is cleared after
// it, so the final empty check proves that the other three actions fail through their return value
// alone.
TEST_F(ControllerFixture, RelayRowActionsWithoutTheAgent)
{
    auto controller = make(DesktopAgentStartupResult {});
    EXPECT_FALSE(controller->relayCancelTransfer(QStringLiteral("t1")));
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("Could not contact VorlenFile Agent to cancel the transfer."));
    DesktopAppControllerTestAccess(*controller).set_relay_errors({}, {});
    EXPECT_FALSE(controller->relayRetryBundleChild(QStringLiteral("t1"), QStringLiteral("c1")));
    EXPECT_FALSE(controller->relayResumeTransfer(QStringLiteral("t1")));
    EXPECT_FALSE(controller->transferQueueClearCompleted());
    EXPECT_EQ(controller->relayError(), QString());
}

// Copying works in a controller without an agent: the link comes from the snapshot already held,
// and no request is needed.
TEST_F(ControllerFixture, CopyPutsExactlyTheRowsLinkOnTheClipboard)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // The "%2B" in the fragment must reach the clipboard as it stands. Decoding it would give a
    // plus sign, and re-encoding would alter the percent sign; either would change the link.
    const QString link = QStringLiteral("https://x.example.test/r/abc#k=%2Bz");
    // The four rows cover a send with a link, a receive with a queue id, a finished Cloud send
    // known to the server as "sc", and a row that has no link yet.
    access.snapshot(snapshot_of(
        { transfer(QStringLiteral("s"), QStringLiteral("waiting_for_receiver"),
              { { QStringLiteral("share_url"), link } }),
            transfer(QStringLiteral("r"), QStringLiteral("transferring"),
                { { QStringLiteral("direction"), QStringLiteral("receive") },
                    { QStringLiteral("queue_id"), QStringLiteral("qr") },
                    { QStringLiteral("share_url"),
                        QStringLiteral("https://x.example.test/r/in") } }),
            transfer(QStringLiteral("c"), QStringLiteral("completed"),
                { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
                    { QStringLiteral("server_transfer_id"), QStringLiteral("sc") },
                    { QStringLiteral("share_url"), QStringLiteral("https://x.example.test/c") } }),
            transfer(QStringLiteral("n"), QStringLiteral("preparing")) }));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    EXPECT_TRUE(controller->relayCopyShareUrl(QStringLiteral("s")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), link);
    // A receive row is found by its queue id "qr". Its transfer id "r" is refused in the table
    // below with the same text as a row that has no link.
    EXPECT_TRUE(controller->relayCopyShareUrl(QStringLiteral("qr")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://x.example.test/r/in"));

    // The marker text is put back here so that the check after all the refusals can prove that
    // none of them touched the clipboard.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    const struct
    {
        const char *id;
        const char *error;
    } refusals[] = {
        { " ", "No transfer was selected." },
        { "r", "The download link is not ready yet." }, // a receive row's transfer id
        { "n", "The download link is not ready yet." },
        { "missing", "The download link is not ready yet." },
    };
    for (const auto &c : refusals) {
        EXPECT_FALSE(controller->relayCopyShareUrl(QString::fromLatin1(c.id))) << c.id;
        EXPECT_EQ(controller->relayError(), QString::fromUtf8(c.error)) << c.id;
    }
    // The link state is stored under the server's transfer id "sc", while the copy is asked for by
    // the row's id "c", so the controller has to go from one to the other. The link text is still
    // there; the state alone blocks the copy.
    access.set_cloud_link_state(QStringLiteral("sc"), false);
    EXPECT_FALSE(controller->relayCopyShareUrl(QStringLiteral("c")));
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("This Cloud link is no longer available for download."));
    // The flag selects the reason: false reads as no longer available, true as delivered. Both
    // refuse the copy, but the user is told which one it is.
    access.set_cloud_link_state(QStringLiteral("sc"), true);
    EXPECT_FALSE(controller->relayCopyShareUrl(QStringLiteral("c")));
    EXPECT_EQ(controller->relayError(),
        QStringLiteral("Delivery complete. This Cloud link no longer accepts new downloads."));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    // A copy clears the error line.
    EXPECT_TRUE(controller->relayCopyShareUrl(QStringLiteral("s")));
    EXPECT_EQ(controller->relayError(), QString());
}

TEST_F(ControllerFixture, TransferQueueActionsSendTheirRequests)
{
    auto controller = make_ready();
    DesktopAppControllerTestAccess access(*controller);
    // One failed and one paused record are enough to tell the actions apart: clearing a failed row
    // accepts q1 and must refuse q2.
    access.snapshot(snapshot_of({},
        { record(QStringLiteral("q1"), QStringLiteral("failed")),
            record(QStringLiteral("q2"), QStringLiteral("paused")) }));
    struct Expect
    {
        QString method;
        QJsonObject params;
    };
    QList<Expect> expected;
    // The helper checks the result and notes the request that should follow, in call order. The
    // list is later compared by index with what the server received, so a new accepted call must
    // go through it too.
    const auto sent = [&](bool result, const char *method, const QJsonObject &params) {
        EXPECT_TRUE(result) << method;
        expected.append({ QString::fromLatin1(method), params });
    };
    const auto id = [](const char *key, const char *value) {
        return QJsonObject { { QString::fromLatin1(key), QString::fromLatin1(value) } };
    };
    // An id with the "sync:" prefix belongs to a synced folder and not to a queue record. It is
    // sent to vault.sync with the root id alone, after trimming, and needs no matching row in the
    // snapshot.
    sent(controller->transferQueuePause(QStringLiteral(" sync:r1 ")), "vault.sync.pause",
        id("sync_root_id", "r1"));
    sent(controller->transferQueueResume(QStringLiteral("sync:r1")), "vault.sync.resume",
        id("sync_root_id", "r1"));
    sent(controller->transferQueueCancel(QStringLiteral("q1")), "transferQueue.cancel",
        id("queue_id", "q1"));
    sent(controller->transferQueuePause(QStringLiteral(" q2 ")), "transferQueue.pause",
        id("queue_id", "q2"));
    // The batch has no rows in this snapshot and the call is still accepted. What counts is the
    // "vault-download:" prefix, which the refused "vault-sync:r1" lacks.
    sent(controller->transferQueueResumeBatch(QStringLiteral(" vault-download:b1 ")),
        "transferQueue.resumeBatch", id("batch_id", "vault-download:b1"));
    sent(controller->transferQueueCancelBatch(QStringLiteral("vault-download:b1")),
        "transferQueue.cancelBatch", id("batch_id", "vault-download:b1"));
    sent(controller->transferQueueClearCompleted(), "transferQueue.clearCompleted", {});
    // A blank id means all failed rows, so the request has no queue_id key. With "q1" the same
    // method is sent for that one row.
    sent(controller->transferQueueClearFailed(QStringLiteral(" ")), "transferQueue.clearFailed",
        {});
    sent(controller->transferQueueClearFailed(QStringLiteral("q1")), "transferQueue.clearFailed",
        id("queue_id", "q1"));
    // "sync:" alone is looked up as a queue id; batch actions take vault downloads only; a
    // paused record is not cleared.
    EXPECT_FALSE(controller->transferQueuePause(QStringLiteral("sync:")));
    EXPECT_FALSE(controller->transferQueueResume(QStringLiteral("missing")));
    EXPECT_FALSE(controller->transferQueuePauseBatch(QStringLiteral("vault-sync:r1")));
    EXPECT_FALSE(controller->transferQueueClearFailed(QStringLiteral("q2")));
    EXPECT_FALSE(controller->transferQueueClearFailed(QStringLiteral("missing")));

    // The nine accepted calls must give exactly nine requests. The refusals stand after them, so
    // one sent by mistake could show up as an additional request.
    ASSERT_TRUE(
        wait_until([&] { return action_requests(*server_).size() == expected.size(); }));
    const auto requests = action_requests(*server_);
    for (int i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests.at(i).method, expected.at(i).method) << i;
        EXPECT_EQ(requests.at(i).params, expected.at(i).params) << i;
    }
    // The refused queue actions leave the relay error line alone; their false result is the sole
    // report.
    EXPECT_EQ(controller->relayError(), QString());
}

TEST_F(ControllerFixture, TransferQueueRowsFromRecordsAndSnapshots)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    // The second flag stands for the agent link. It has to be on here, because queue rows take
    // their byte counts from the relay transfers just while the link is up, as the end of this
    // test shows.
    access.set_agent_flags(false, true, false, {});
    // batch_planned_bytes is each member's own share, which the folder row sums up. The failed
    // state brings an error text with it, so that a folder row can be seen taking over its
    // member's message.
    const auto vault = [](const char *id, const char *state, const char *batch, qint64 planned,
                           qint64 created) {
        return QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(id) },
            { QStringLiteral("product"), QStringLiteral("vault") },
            { QStringLiteral("direction"), QStringLiteral("download") },
            { QStringLiteral("state"), QString::fromLatin1(state) },
            { QStringLiteral("batch_id"), QString::fromLatin1(batch) },
            { QStringLiteral("batch_planned_bytes"), planned },
            { QStringLiteral("created_at"), created },
            { QStringLiteral("safe_error_message"),
                QString::fromLatin1(state) == QLatin1String("failed") ? QStringLiteral("disk full")
                                                                       : QString() } };
    };
    QSignalSpy changed(controller.get(), &DesktopAppController::transferQueueStateChanged);
    // Relay rows combine two sources joined by the queue id: the record gives the name, time and
    // state, and the transfer gives the bytes and activity. The two disagree on q-paused, which is
    // paused in the record but transferring in the transfer.
    access.snapshot(snapshot_of(
        { transfer(QStringLiteral("t-done"), QStringLiteral("completed"),
              { { QStringLiteral("queue_id"), QStringLiteral("q-send") },
                  { QStringLiteral("bytes_sent"), 700 }, { QStringLiteral("bytes_total"), 700 } }),
            transfer(QStringLiteral("t-paused"), QStringLiteral("transferring"),
                { { QStringLiteral("queue_id"), QStringLiteral("q-paused") },
                    { QStringLiteral("bundle_child_details"),
                        QJsonArray { QJsonObject { { QStringLiteral("activityText"),
                            QStringLiteral("busy") } } } } }) },
        { record(QStringLiteral("q-send"), QStringLiteral("completed"),
              { { QStringLiteral("transfer_id"), QStringLiteral("t-done") },
                  { QStringLiteral("display_name"), QStringLiteral("report.pdf") },
                  { QStringLiteral("created_at"), 10 } }),
            record(QStringLiteral("q-paused"), QStringLiteral("paused"),
                { { QStringLiteral("transfer_id"), QStringLiteral("t-paused") },
                    { QStringLiteral("user_paused"), true },
                    { QStringLiteral("created_at"), 5 } }) },
        { vault("v1", "completed", "vault-download:b1", 100, 100),
            vault("v2", "queued", "vault-download:b2", 300, 110),
            vault("v3", "completed", "vault-download:b2", 100, 120),
            vault("v4", "completed", "vault-download:b3", 0, 130),
            vault("v5", "completed", "vault-download:b3", 0, 140),
            vault("v6", "failed", "vault-download:b3", 0, 150),
            QJsonObject { { QStringLiteral("queue_id"), QStringLiteral("vault:admission:1") },
                { QStringLiteral("product"), QStringLiteral("vault") },
                { QStringLiteral("state"), QStringLiteral("failed") },
                { QStringLiteral("created_at"), 1 } } }));
    access.rebuild_queue();
    EXPECT_GE(changed.count(), 1);
    // The spy is cleared so that the second rebuild is counted alone. It must emit exactly one
    // signal although no data has changed.
    changed.clear();
    access.rebuild_queue();
    EXPECT_EQ(changed.count(), 1);

    const auto *model = qobject_cast<QAbstractItemModel *>(controller->transferQueue());
    QStringList ids;
    for (int i = 0; i < model->rowCount(); ++i)
        ids.append(queue_row(*controller, i, TransferQueueListModel::QueueIdRole).toString());
    // Batch rows stand directly above their newest member, which keeps its own row.
    EXPECT_EQ(ids,
        (QStringList { QStringLiteral("vault-batch:vault-download:b3"), QStringLiteral("v6"),
            QStringLiteral("v5"), QStringLiteral("v4"), QStringLiteral("vault-batch:vault-download:b2"),
            QStringLiteral("v3"), QStringLiteral("v2"), QStringLiteral("vault-batch:vault-download:b1"),
            QStringLiteral("v1"), QStringLiteral("q-send"), QStringLiteral("q-paused"),
            QStringLiteral("vault:admission:1") }));
    // The row is found by its place in the ids gathered above. That stays right after the later
    // rebuild because the flag changed there affects the bytes of a row and not the order.
    const auto at = [&](const QString &id, TransferQueueListModel::Role role) {
        return queue_row(*controller, static_cast<int>(ids.indexOf(id)), role);
    };
    const QString b3 = QStringLiteral("vault-batch:vault-download:b3");
    // One failed member makes the folder failed even though the other two are complete. The folder
    // is still not terminal, since it can be resumed or cancelled.
    EXPECT_EQ(at(b3, TransferQueueListModel::StateRole).toString(), QStringLiteral("failed"));
    EXPECT_EQ(at(b3, TransferQueueListModel::StateTextRole).toString(),
        QStringLiteral("Needs attention"));
    // v4 and v5 are complete and v6 has failed, which gives "2 of 3" and "1 failed". Groups with
    // no member, here active and waiting, are left out of the text.
    EXPECT_EQ(at(b3, TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("2 of 3 files complete \u00b7 1 failed"));
    EXPECT_EQ(at(b3, TransferQueueListModel::ErrorTextRole).toString(), QStringLiteral("disk full"));
    EXPECT_TRUE(at(b3, TransferQueueListModel::CanResumeRole).toBool());
    EXPECT_TRUE(at(b3, TransferQueueListModel::CanCancelRole).toBool());
    EXPECT_FALSE(at(b3, TransferQueueListModel::TerminalRole).toBool());
    const QString b2 = QStringLiteral("vault-batch:vault-download:b2");
    // A finished member counts its planned bytes as done and a queued one counts none. v3 adds 100
    // done, v2 and v3 together plan 400, and 100 / 400 gives the progress of 0.25.
    EXPECT_EQ(at(b2, TransferQueueListModel::BytesDoneRole).toLongLong(), 100);
    EXPECT_EQ(at(b2, TransferQueueListModel::BytesTotalRole).toLongLong(), 400);
    EXPECT_DOUBLE_EQ(at(b2, TransferQueueListModel::ProgressRole).toDouble(), 0.25);
    EXPECT_EQ(at(QStringLiteral("vault-batch:vault-download:b1"), TransferQueueListModel::StateRole)
                  .toString(),
        QStringLiteral("completed"));

    // The finished live send is off the relay screen, yet its queue row shows its bytes.
    const QString send = QStringLiteral("q-send");
    // The name comes from the record and the 700 of 700 bytes from the transfer. The transfer must
    // stay usable for the queue even though the relay list hides a completed live send.
    EXPECT_EQ(at(send, TransferQueueListModel::FileNameRole).toString(), QStringLiteral("report.pdf"));
    EXPECT_EQ(at(send, TransferQueueListModel::BytesDoneRole).toLongLong(), 700);
    EXPECT_DOUBLE_EQ(at(send, TransferQueueListModel::ProgressRole).toDouble(), 1.0);
    EXPECT_EQ(at(send, TransferQueueListModel::StateTextRole).toString(), QStringLiteral("Completed"));
    EXPECT_EQ(at(send, TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("Vorlen Transfer Send"));

    const QString paused = QStringLiteral("q-paused");
    // The paused record wins over the transfer that still says it is moving. The activity text is
    // removed from the row and from its child details, so that a paused row does not claim to be
    // busy.
    EXPECT_TRUE(at(paused, TransferQueueListModel::ActivityTextRole).toString().isEmpty());
    EXPECT_FALSE(at(paused, TransferQueueListModel::BundleChildDetailsRole)
                     .toJsonArray()
                     .at(0)
                     .toObject()
                     .contains(QStringLiteral("activityText")));
    EXPECT_TRUE(at(paused, TransferQueueListModel::CanResumeRole).toBool());
    EXPECT_FALSE(at(paused, TransferQueueListModel::CanPauseRole).toBool());

    const QString admission = QStringLiteral("vault:admission:1");
    // The record has no direction, so the text comes from its "vault:admission:" id. Nothing was
    // queued, which leaves no work to resume; the row can just be cleared.
    EXPECT_EQ(at(admission, TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("Vault folder upload - not queued"));
    EXPECT_TRUE(at(admission, TransferQueueListModel::CanClearRole).toBool());
    EXPECT_FALSE(at(admission, TransferQueueListModel::CanResumeRole).toBool());

    // Only record rows count by state: v1 v3 v4 v5 q-send completed, v6 and the admission
    // failed, v2 queued; the paused row counts nowhere.
    EXPECT_EQ(controller->transferQueueCount(), 12);
    EXPECT_EQ(controller->transferQueueCompletedCount(), 5);
    EXPECT_EQ(controller->transferQueueFailedCount(), 2);
    EXPECT_EQ(controller->transferQueueQueuedCount(), 1);
    EXPECT_EQ(controller->transferQueueActiveCount(), 0);
    EXPECT_TRUE(controller->transferQueueCanClearDone());

    // Without the agent link no relay snapshot is trusted.
    access.set_agent_flags(false, false, false, {});
    access.rebuild_queue();
    // The row is still there, but its 700 bytes fall back to 0 because they came from the transfer
    // and not from the record.
    EXPECT_EQ(at(send, TransferQueueListModel::BytesDoneRole).toLongLong(), 0);
}

// A folder download of 1,500 files in a list past a thousand rows: the agent lists only some
// members, and the window's folder row counted just those, while the screen never said how
// many rows it was not shown. The agent's totals count the folder; its counts of left-out rows
// fall as deltas bring those rows or the agent's list shrinks.
TEST_F(ControllerFixture, ALongListsLeftOutRowsAndFolderMembersAreCounted)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});
    const QString batch = QStringLiteral("vault-download:big");
    // Each listed member plans 10 bytes, so the three together make the 30 used in the byte totals
    // below.
    const auto member = [](int i, const char *state) {
        return folder_download_member(i, state, { { QStringLiteral("batch_planned_bytes"), 10 } });
    };
    QJsonObject snapshot = snapshot_of({}, { record(QStringLiteral("r1"), QStringLiteral("completed")) },
        { member(1, "running"), member(2, "completed"), member(3, "queued") });
    // QJsonObject hands out a copy of the nested object. The changes made to it have no effect
    // until it is inserted into the snapshot again.
    QJsonObject queue = snapshot.value(QStringLiteral("transfer_queue")).toObject();
    // The figures fit together: one relay row listed and 2 left out make 3, and three vault rows
    // listed and 1497 left out make 1500. Later deltas send just the totals, and the window works
    // out what is left over.
    queue.insert(QStringLiteral("relay_omitted"), 2);
    queue.insert(QStringLiteral("vault_omitted"), 1497);
    queue.insert(QStringLiteral("relay_count"), 3);
    queue.insert(QStringLiteral("vault_count"), 1500);
    // members, completed, active, queued and failed describe the whole folder, listed members
    // included: 1400 + 1 + 90 + 9 = 1500. The two unlisted byte figures cover just the members
    // left out, so the window must add its own rows' bytes to them.
    queue.insert(QStringLiteral("vault_batch_totals"),
        QJsonObject { { batch,
            QJsonObject { { QStringLiteral("members"), 1500 }, { QStringLiteral("completed"), 1400 },
                { QStringLiteral("active"), 1 }, { QStringLiteral("queued"), 90 },
                { QStringLiteral("failed"), 9 }, { QStringLiteral("unlisted_bytes_total"), 14970 },
                { QStringLiteral("unlisted_bytes_done"), 13980 } } } });
    snapshot.insert(QStringLiteral("transfer_queue"), queue);
    access.snapshot(snapshot);
    access.rebuild_queue();
    EXPECT_EQ(controller->transferQueueOmittedCount(), 1499);

    const auto *model = qobject_cast<QAbstractItemModel *>(controller->transferQueue());
    // The folder row is searched for again at each call, since a rebuild may move it. An empty
    // QVariant comes back when the folder has no row.
    const auto batch_row = [&](TransferQueueListModel::Role role) {
        for (int i = 0; i < model->rowCount(); ++i) {
            if (queue_row(*controller, i, TransferQueueListModel::QueueIdRole).toString()
                == QStringLiteral("vault-batch:") + batch)
                return queue_row(*controller, i, role);
        }
        return QVariant();
    };
    EXPECT_EQ(batch_row(TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("1400 of 1500 files complete \u00b7 1 active \u00b7 90 waiting \u00b7 9 failed"));
    // One active member makes the folder running, although nine others have failed. Failed is
    // shown only when the folder has nothing active, as in the earlier test.
    EXPECT_EQ(batch_row(TransferQueueListModel::StateRole).toString(), QStringLiteral("running"));
    // The three listed members' 30 planned bytes (one done), and the left-out members' bytes.
    EXPECT_EQ(batch_row(TransferQueueListModel::BytesTotalRole).toLongLong(), 30 + 14970);
    // Of the listed members just m2 is complete, adding its 10 planned bytes. The running m1 has
    // no bytes reported and adds none.
    EXPECT_EQ(batch_row(TransferQueueListModel::BytesDoneRole).toLongLong(), 10 + 13980);

    // The deltas build on one another. After the first, the window holds 2 of 3 relay rows and 3
    // of 1500 vault rows, so 1 + 1497 remain unseen. The second reports totals of 2 and 3, exactly
    // what is held, so nothing is left out.
    const struct
    {
        const char *name;
        QJsonObject payload;
        int omitted;
    } deltas[] = {
        // A left-out relay row comes back through a delta: one fewer unseen.
        { "a left-out row arrives",
            { { QStringLiteral("relay_records"),
                  QJsonArray { record(QStringLiteral("r2"), QStringLiteral("failed")) } },
                { QStringLiteral("relay_count"), 3 }, { QStringLiteral("vault_count"), 1500 } },
            1 + 1497 },
        // Finished rows cleared: the agent holds only what the window already has.
        { "the finished rows are cleared",
            { { QStringLiteral("relay_count"), 2 }, { QStringLiteral("vault_count"), 3 } }, 0 },
    };
    for (const auto &d : deltas) {
        access.event(vorlen::desktop::ipc::RpcEvent { true,
            QStringLiteral("agent.transferQueueChanged"), 0, d.payload, {} });
        EXPECT_EQ(controller->transferQueueOmittedCount(), d.omitted) << d.name;
    }
    // With no member left out, the held members are the whole folder: its totals went.
    access.rebuild_queue();
    // The agent's 1500 must not linger here. m2 is complete, m1 active and m3 waiting, so the text
    // is counted from these three.
    EXPECT_EQ(batch_row(TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("1 of 3 files complete \u00b7 1 active \u00b7 1 waiting"));

    // A snapshot that fits says nothing of left-out rows, and the folder counts its records.
    access.snapshot(snapshot_of({}, {}, { member(1, "completed"), member(2, "completed") }));
    access.rebuild_queue();
    // This snapshot has no figures for left-out rows. Their absence means zero, not that earlier
    // figures go on.
    EXPECT_EQ(controller->transferQueueOmittedCount(), 0);
    EXPECT_EQ(batch_row(TransferQueueListModel::DetailTextRole).toString(),
        QStringLiteral("2 of 2 files complete"));
}

// The Transfers tiles counted only the rows the window held, so past a thousand rows Done read
// a thousand-odd short. The agent's counts of left-out rows by tile are added; a delta that
// brings a left-out row back lowers them by the list's totals, so the row counts once.
TEST_F(ControllerFixture, ALongListsTilesCountTheLeftOutRowsOnce)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});
    // These records are uploads without a batch, so no folder row appears and each one counts in
    // just one tile.
    const auto vaultRecord = [](const char *id, const char *state) {
        return QJsonObject { { QStringLiteral("queue_id"), QString::fromLatin1(id) },
            { QStringLiteral("product"), QStringLiteral("vault") },
            { QStringLiteral("direction"), QStringLiteral("upload") },
            { QStringLiteral("state"), QString::fromLatin1(state) } };
    };
    const auto tiles = [](std::initializer_list<std::pair<const char *, int>> counts) {
        QJsonObject out;
        for (const auto &[key, count] : counts)
            out.insert(QLatin1String(key), count);
        return out;
    };
    QJsonObject snapshot = snapshot_of({},
        { record(QStringLiteral("r1"), QStringLiteral("completed")),
            record(QStringLiteral("r2"), QStringLiteral("running")) },
        { vaultRecord("v1", "failed"), vaultRecord("v2", "queued") });
    QJsonObject queue = snapshot.value(QStringLiteral("transfer_queue")).toObject();
    queue.insert(QStringLiteral("relay_omitted"), 1000);
    queue.insert(QStringLiteral("relay_count"), 1002);
    // The tile figures split the left-out rows by state and must add up to relay_omitted: 990 + 10
    // = 1000. The vault figures below do the same with 1100 + 100 = 1200.
    queue.insert(QStringLiteral("relay_omitted_tiles"), tiles({ { "done", 990 }, { "errors", 10 } }));
    queue.insert(QStringLiteral("vault_omitted"), 1200);
    queue.insert(QStringLiteral("vault_count"), 1202);
    queue.insert(QStringLiteral("vault_omitted_tiles"), tiles({ { "done", 1100 }, { "queued", 100 } }));
    snapshot.insert(QStringLiteral("transfer_queue"), queue);
    access.snapshot(snapshot);
    access.rebuild_queue();

    // The steps run in sequence on one controller. For a tile, the left-out part is the agent's
    // total less the held rows of that state. After r3 arrives, relay errors are 10 in all with
    // one held, so 9 stay unseen; with v1 and r3 held, Errors is 2 + 9 = 11 as before.
    const struct
    {
        const char *name;
        QJsonObject payload;
        // The expected numbers are whole tiles, held and left-out rows of both products together.
        // In the last step the totals 4 and 3 match the held rows, so the leftovers vanish: r2 and
        // v3 are active, v2 and r4 queued, r1 done, v1 and r3 failed.
        int active, queued, done, errors;
    } steps[] = {
        { "the snapshot: held rows and left-out rows", {}, 1, 1 + 100, 1 + 990 + 1100, 1 + 10 },
        // r3 was one of the ten left-out failed relay rows: Errors stays as it was.
        { "a left-out failed row arrives",
            { { QStringLiteral("relay_records"),
                  QJsonArray { record(QStringLiteral("r3"), QStringLiteral("failed")) } },
                { QStringLiteral("relay_count"), 1002 }, { QStringLiteral("vault_count"), 1202 },
                { QStringLiteral("relay_tiles"), tiles({ { "done", 991 }, { "errors", 10 }, { "active", 1 } }) },
                { QStringLiteral("vault_tiles"), tiles({ { "done", 1100 }, { "queued", 101 }, { "errors", 1 } }) } },
            1, 101, 2091, 11 },
        // A left-out finished vault row is retried: it leaves Done and counts as Active.
        { "a left-out done row runs again",
            { { QStringLiteral("vault_records"), QJsonArray { vaultRecord("v3", "running") } },
                { QStringLiteral("relay_count"), 1002 }, { QStringLiteral("vault_count"), 1202 },
                { QStringLiteral("vault_tiles"),
                    tiles({ { "done", 1099 }, { "queued", 101 }, { "errors", 1 }, { "active", 1 } }) } },
            2, 101, 2090, 11 },
        // A new row was never left out: it adds to its tile.
        { "a new row is queued",
            { { QStringLiteral("relay_records"),
                  QJsonArray { record(QStringLiteral("r4"), QStringLiteral("queued")) } },
                { QStringLiteral("relay_count"), 1003 }, { QStringLiteral("vault_count"), 1202 },
                { QStringLiteral("relay_tiles"),
                    tiles({ { "done", 991 }, { "errors", 10 }, { "active", 1 }, { "queued", 1 } }) } },
            2, 102, 2090, 11 },
        // The agent's lists shrank to what the window holds: only held rows count.
        { "the finished rows are cleared",
            { { QStringLiteral("relay_count"), 4 }, { QStringLiteral("vault_count"), 3 } }, 2, 2, 1,
            2 },
    };
    for (const auto &step : steps) {
        // The first step has no payload and sends no event. It checks the tiles as the snapshot
        // alone set them, before a delta can adjust them.
        if (!step.payload.isEmpty())
            access.event(vorlen::desktop::ipc::RpcEvent { true,
                QStringLiteral("agent.transferQueueChanged"), 0, step.payload, {} });
        access.rebuild_queue();
        EXPECT_EQ(controller->transferQueueActiveCount(), step.active) << step.name;
        EXPECT_EQ(controller->transferQueueQueuedCount(), step.queued) << step.name;
        EXPECT_EQ(controller->transferQueueCompletedCount(), step.done) << step.name;
        EXPECT_EQ(controller->transferQueueFailedCount(), step.errors) << step.name;
    }
}

// The answer to agent.subscribe can be older than a queue delta already applied. Its records
// keep what the delta said, but its left-out rows, their tiles and its folder totals were taken
// as it said: after the finished rows were cleared, the window counted two thousand rows the
// agent no longer had until the next list. Such a list's figures are lowered by the newer
// delta's counts as the delta lowered them; a list older than a newer reset changes none.
TEST_F(ControllerFixture, AQueueListOlderThanADeltaDoesNotPutBackTheLeftOutRowsItCleared)
{
    const QString batch = QStringLiteral("vault-download:big");
    const auto member = [](int i, const char *state) { return folder_download_member(i, state); };
    // The short rows are kept apart from the list because the reset delta below sends these same
    // rows again, this time without any left-out figures.
    const QJsonArray relayRows { record(QStringLiteral("r1"), QStringLiteral("completed")),
        record(QStringLiteral("r2"), QStringLiteral("running")) };
    const QJsonArray vaultRows { member(1, "running"), member(2, "completed"),
        member(3, "queued") };
    // The long list of sequence 20: 1000 relay and 1497 vault rows left out.
    QJsonObject list = snapshot_of({}, relayRows, vaultRows);
    QJsonObject queue = list.value(QStringLiteral("transfer_queue")).toObject();
    queue.insert(QStringLiteral("relay_omitted"), 1000);
    queue.insert(QStringLiteral("relay_count"), 1002);
    queue.insert(QStringLiteral("relay_omitted_tiles"),
        QJsonObject { { QStringLiteral("done"), 990 }, { QStringLiteral("errors"), 10 } });
    queue.insert(QStringLiteral("vault_omitted"), 1497);
    queue.insert(QStringLiteral("vault_count"), 1500);
    // These tiles leave out the three listed members, while the folder totals below include them.
    // That is why done is 1399 here and 1400 there, and queued is 89 against 90; the one active
    // member is listed, so it has no entry here.
    queue.insert(QStringLiteral("vault_omitted_tiles"),
        QJsonObject { { QStringLiteral("done"), 1399 }, { QStringLiteral("queued"), 89 },
            { QStringLiteral("errors"), 9 } });
    queue.insert(QStringLiteral("vault_batch_totals"),
        QJsonObject { { batch,
            QJsonObject { { QStringLiteral("members"), 1500 },
                { QStringLiteral("completed"), 1400 }, { QStringLiteral("active"), 1 },
                { QStringLiteral("queued"), 90 }, { QStringLiteral("failed"), 9 } } } });
    list.insert(QStringLiteral("transfer_queue"), queue);
    // The two texts tell which source the folder row used: the agent's totals for all 1500
    // members, or a count of the three members held in the window.
    const QString wholeFolder = QStringLiteral(
        "1400 of 1500 files complete \u00b7 1 active \u00b7 90 waiting \u00b7 9 failed");
    const QString heldMembers
        = QStringLiteral("1 of 3 files complete \u00b7 1 active \u00b7 1 waiting");

    // The kinds reach the controller by different routes. A delta and a snapshot_event arrive as
    // agent events with their own method names, while an answer is handed in as a snapshot, like
    // the reply to a subscription.
    enum class Kind { delta, answer, snapshot_event };
    struct Step
    {
        Kind kind;
        qint64 sequence;
        QJsonObject payload;
    };
    struct Case
    {
        const char *name;
        std::vector<Step> steps;
        // unseenDone and unseenErrors are the shares that come from left-out rows. The rows
        // actually held are subtracted from the tiles before the comparison.
        int omitted, unseenDone, unseenErrors;
        QString folder;
    };
    const QJsonObject cleared { { QStringLiteral("relay_count"), 2 },
        { QStringLiteral("vault_count"), 3 } };
    // Sequence 24 lies between the first list at 20 and the deltas at 27. The answer is thus newer
    // than what the window began with, but older than the delta it must not undo.
    const Step olderAnswer { Kind::answer, 24, list };
    // In the second case the delta's 502 relay rows less the 2 held give 500, and its 491 done
    // less the held r1 give 490. In the third, 1502 would give 1500 left out, but a newer delta
    // can just lower an older list's figures, so its 1000 stands.
    const Case cases[] = {
        { "the finished rows cleared, then the older list",
            { { Kind::delta, 27, cleared }, olderAnswer }, 0, 0, 0, heldMembers },
        { "half the relay rows cleared, then the older list",
            { { Kind::delta, 27,
                  { { QStringLiteral("relay_count"), 502 }, { QStringLiteral("vault_count"), 1500 },
                      { QStringLiteral("relay_tiles"),
                          QJsonObject { { QStringLiteral("done"), 491 },
                              { QStringLiteral("errors"), 10 },
                              { QStringLiteral("active"), 1 } } } } },
                olderAnswer },
            500 + 1497, 490 + 1399, 10 + 9, wholeFolder },
        { "rows added since: the older list's own count stands",
            { { Kind::delta, 27,
                  { { QStringLiteral("relay_count"), 1502 },
                      { QStringLiteral("vault_count"), 1500 } } },
                olderAnswer },
            1000 + 1497, 990 + 1399, 10 + 9, wholeFolder },
        { "a list newer than the delta is taken as it is",
            { { Kind::delta, 27, cleared }, { Kind::snapshot_event, 30, list } }, 1000 + 1497,
            990 + 1399, 10 + 9, wholeFolder },
        { "an older list after a newer reset",
            { { Kind::delta, 27,
                  { { QStringLiteral("reset"), true },
                      { QStringLiteral("relay_records"), relayRows },
                      { QStringLiteral("vault_records"), vaultRows } } },
                olderAnswer },
            0, 0, 0, heldMembers },
    };
    for (const Case &c : cases) {
        // The trace adds the case name to a failure message, which is needed because the checks in
        // this loop do not print it themselves.
        SCOPED_TRACE(c.name);
        auto controller = make(DesktopAgentStartupResult {});
        DesktopAppControllerTestAccess access(*controller);
        access.set_agent_flags(false, true, false, {});
        // The long list is applied first at sequence 20, so the left-out figures exist before the
        // delta lowers them. The check for 2497 confirms this starting point before the steps run.
        access.snapshot(list, 20);
        access.rebuild_queue();
        ASSERT_EQ(controller->transferQueueOmittedCount(), 1000 + 1497);
        // What remains after taking off the left-out figures is what the held rows contribute: r1
        // and m2 for Done, nothing for Errors. No step changes the held rows' states, so these
        // numbers can be taken off again at the end.
        const int heldDone = controller->transferQueueCompletedCount() - 990 - 1399;
        const int heldErrors = controller->transferQueueFailedCount() - 10 - 9;
        for (const Step &step : c.steps) {
            if (step.kind == Kind::answer)
                access.snapshot(step.payload, step.sequence);
            else
                access.event(vorlen::desktop::ipc::RpcEvent { true,
                    step.kind == Kind::delta ? QStringLiteral("agent.transferQueueChanged")
                                             : QStringLiteral("agent.snapshotChanged"),
                    step.sequence, step.payload, {} });
        }
        access.rebuild_queue();
        EXPECT_EQ(controller->transferQueueOmittedCount(), c.omitted);
        EXPECT_EQ(controller->transferQueueCompletedCount() - heldDone, c.unseenDone);
        EXPECT_EQ(controller->transferQueueFailedCount() - heldErrors, c.unseenErrors);
        // The text stays empty if the folder has no row, and an empty text matches neither
        // expected value, so a missing row fails the check.
        QString folder;
        const auto *model = qobject_cast<QAbstractItemModel *>(controller->transferQueue());
        for (int i = 0; i < model->rowCount(); ++i) {
            if (queue_row(*controller, i, TransferQueueListModel::QueueIdRole).toString()
                == QStringLiteral("vault-batch:") + batch)
                folder
                    = queue_row(*controller, i, TransferQueueListModel::DetailTextRole).toString();
        }
        EXPECT_EQ(folder, c.folder);
    }
}

// A Cloud child the window shows through its aggregate's row still counted among the held
// rows a delta compares with the agent's totals, which count it through the aggregate: the
// left-out Done rows were lowered by the children and the tile read short. Held children
// count as their aggregate's row does, once.
TEST_F(ControllerFixture, HeldCloudChildrenCountThroughTheirAggregateWhenADeltaLowersTheLeftOutTiles)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});
    const QJsonObject cloud { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
        { QStringLiteral("transfer_id"), QStringLiteral("agg") } };
    QJsonObject aggregate = cloud;
    aggregate.insert(QStringLiteral("cloud_aggregate"), true);
    QJsonObject child = cloud;
    // The child has a blank transfer_id and points to the aggregate through
    // cloud_parent_transfer_id. That link is what folds it into the aggregate's row.
    child.insert(QStringLiteral("transfer_id"), QString());
    child.insert(QStringLiteral("cloud_parent_transfer_id"), QStringLiteral("agg"));
    QJsonObject snapshot = snapshot_of({},
        { record(QStringLiteral("agg"), QStringLiteral("completed"), aggregate),
            record(QStringLiteral("agg:1"), QStringLiteral("completed"), child),
            record(QStringLiteral("agg:2"), QStringLiteral("completed"), child),
            record(QStringLiteral("agg:3"), QStringLiteral("failed"), child) });
    QJsonObject queue = snapshot.value(QStringLiteral("transfer_queue")).toObject();
    queue.insert(QStringLiteral("relay_omitted"), 10);
    // The list total counts records, so the children are in it: four held and ten left out make
    // 14. The tile totals count the children through their aggregate, so the two kinds of figure
    // differ.
    queue.insert(QStringLiteral("relay_count"), 14);
    queue.insert(QStringLiteral("relay_omitted_tiles"), QJsonObject { { QStringLiteral("done"), 10 } });
    snapshot.insert(QStringLiteral("transfer_queue"), queue);
    access.snapshot(snapshot);
    access.rebuild_queue();
    const auto *model = qobject_cast<QAbstractItemModel *>(controller->transferQueue());
    // Four records give one row. Although agg:3 has failed, it adds nothing to the failed tile,
    // since the aggregate's completed state speaks for all its children.
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(queue_row(*controller, 0, TransferQueueListModel::QueueIdRole).toString(), u"agg");
    EXPECT_EQ(controller->transferQueueCompletedCount(), 1 + 10);
    EXPECT_EQ(controller->transferQueueFailedCount(), 0);

    // A new queued row: the agent's totals are the aggregate, the ten left out and the new row.
    access.event(vorlen::desktop::ipc::RpcEvent { true, QStringLiteral("agent.transferQueueChanged"), 0,
        { { QStringLiteral("relay_records"),
              QJsonArray { record(QStringLiteral("r1"), QStringLiteral("queued")) } },
            { QStringLiteral("relay_count"), 15 }, { QStringLiteral("vault_count"), 0 },
            { QStringLiteral("relay_tiles"),
                QJsonObject { { QStringLiteral("done"), 11 }, { QStringLiteral("queued"), 1 } } } },
        {} });
    access.rebuild_queue();
    // The agent reports 11 done, and the held side must count as one, the aggregate, leaving 10
    // unseen and 11 in the tile. Counting agg:1 and agg:2 as well would leave 11 - 3 = 8 unseen,
    // and the tile would read 9.
    EXPECT_EQ(controller->transferQueueCompletedCount(), 1 + 10);
    EXPECT_EQ(controller->transferQueueQueuedCount(), 1);
    EXPECT_EQ(controller->transferQueueFailedCount(), 0);
}

TEST_F(ControllerFixture, RelayQueueRowWhileMovingAndFinalizing)
{
    auto controller = make(DesktopAgentStartupResult {});
    DesktopAppControllerTestAccess access(*controller);
    access.set_agent_flags(false, true, false, {});
    // Each call replaces the whole snapshot, so fields from an earlier call do not carry over. The
    // record stays running throughout; what varies is just the transfer joined to it by q1.
    const auto row_for = [&](const QJsonObject &extra) {
        QJsonObject running = transfer(QStringLiteral("t1"), QStringLiteral("transferring"),
            { { QStringLiteral("queue_id"), QStringLiteral("q1") } });
        for (auto it = extra.begin(); it != extra.end(); ++it)
            running.insert(it.key(), it.value());
        access.snapshot(snapshot_of({ running },
            { record(QStringLiteral("q1"), QStringLiteral("running"),
                { { QStringLiteral("transfer_id"), QStringLiteral("t1") } }) }));
        access.rebuild_queue();
    };
    // Row 0 is enough here, since the snapshot holds a single record and it belongs to no folder.
    const auto text = [&](TransferQueueListModel::Role role) {
        return queue_row(*controller, 0, role).toString();
    };
    row_for({ { QStringLiteral("eta_seconds"), 12.34 },
        { QStringLiteral("speed_bytes_per_second"), 500000 }, { QStringLiteral("bytes_sent"), 10 },
        { QStringLiteral("bytes_total"), 40 } });
    EXPECT_EQ(text(TransferQueueListModel::EtaTextRole), QStringLiteral("12.3s left"));
    // The speed is given in bytes and shown in bits: 500000 * 8 = 4000000 bits per second, which
    // is 4.0 Mbps. The remaining 12.34 seconds are cut to one decimal, and 10 of 40 bytes give
    // 0.25.
    EXPECT_EQ(text(TransferQueueListModel::SpeedTextRole), QStringLiteral("4.0 Mbps"));
    EXPECT_DOUBLE_EQ(queue_row(*controller, 0, TransferQueueListModel::ProgressRole).toDouble(), 0.25);

    row_for({ { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
        { QStringLiteral("background_upload"), true }, { QStringLiteral("finalizing"), true },
        { QStringLiteral("cloud_accounting_pending"), true } });
    EXPECT_TRUE(queue_row(*controller, 0, TransferQueueListModel::CloudFinalizingRole).toBool());
    EXPECT_EQ(text(TransferQueueListModel::FinalizationTextRole),
        QStringLiteral("Finalizing accounting"));
    // No byte counts are sent in this state, yet the bar is full: once just the accounting is
    // pending, the transfer itself is done. The speed is left blank for the same reason.
    EXPECT_DOUBLE_EQ(queue_row(*controller, 0, TransferQueueListModel::ProgressRole).toDouble(), 1.0);
    EXPECT_TRUE(text(TransferQueueListModel::SpeedTextRole).isEmpty());

    row_for({ { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
        { QStringLiteral("background_upload"), true }, { QStringLiteral("finalizing"), true },
        { QStringLiteral("bytes_sent"), 1 }, { QStringLiteral("bytes_total"), 3 },
        { QStringLiteral("cloud_safe_to_close"), true } });
    // While the accounting is not yet pending, the text shows how much has been verified: 1 of 3
    // bytes is 33.3%.
    EXPECT_EQ(text(TransferQueueListModel::FinalizationTextRole),
        QStringLiteral("Finalizing: 33.3% verified"));
    // This promise depends on cloud_safe_to_close being set in the transfer, so the text must not
    // be shown for finalizing alone.
    EXPECT_EQ(text(TransferQueueListModel::FinalizationDetailRole),
        QStringLiteral("All files are uploaded. Finalization will continue in the cloud if you "
                       "close the app."));
}
