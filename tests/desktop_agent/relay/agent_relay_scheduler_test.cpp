/*
 * Checks when the relay queue scheduler answers transfers that want to reconnect, when it launches
 * queued rows and when it keeps its timer running. The tests put queue records and transfers into
 * a runtime harness, register admission callbacks through request_relay_reconnect_admission and
 * then run passes by calling schedule_relay_queue themselves. Results are read from the callbacks,
 * reconnect_waiter_order, the stored records and schedule_timer. A transfer and its record are
 * separate objects joined by the transfer id, so a test has to set up both sides. Due times are
 * compared with the harness clock, which a test moves by hand.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_transfer.h"

#include <gtest/gtest.h>

#include <QUuid>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using Service = AgentRelayRuntimeService;
using Type = RelayTransportEventType;

// A send transfer driven to `reconnecting` (or left transferring), with its queue record.
std::shared_ptr<RelayTransfer> send_transfer(RelayRuntimeHarness &h, const QString &queue_id,
    bool reconnecting = true, bool user_paused = false, const QString &workspace = QString())
{
    auto &impl = h.impl();
    // The first call installs the send client and later calls reuse it, so the transfers of one
    // harness live in the same client, where the scheduler can look them up by id.
    RelayClient &client = impl.send_runtime.client ? *impl.send_runtime.client
                                                   : h.install_client(DesktopTransferQueueDirection::send);
    auto transfer = client.start_send(StartRelaySendRequest());
    // The order matters: a transfer has to connect and start before a lost peer can move it to
    // reconnecting. The checks are EXPECT because the fatal ASSERT macros of GoogleTest cannot be
    // used in a function that returns a value.
    for (Type type : {Type::connecting, Type::transfer_started}) {
        RelayTransportEvent event;
        event.type = type;
        EXPECT_TRUE(transfer->apply_transport_event(event));
    }
    if (reconnecting) {
        RelayTransportEvent event;
        event.type = Type::peer_disconnected;
        EXPECT_TRUE(transfer->apply_transport_event(event));
    }
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    // The record stays running even when the transfer is reconnecting; the difference is visible
    // in the transfer alone, which is found through transfer_id.
    record.state = DesktopTransferQueueState::running;
    record.transfer_id = transfer->id();
    record.user_paused = user_paused;
    record.workspace_id = workspace;
    EXPECT_TRUE(impl.upsert_relay_queue_record(record, false, false));
    return transfer;
}

TEST(AgentRelayScheduler, ReconnectsAreGrantedFirstInFirstOutWithinTheCeiling)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    // Eleven reconnecting sends of their own workspaces beside one stream already running.
    std::vector<std::shared_ptr<RelayTransfer>> transfers;
    // Index 0 is the running stream, so the transfer of row q-i sits at transfers[i + 1]; the
    // index arithmetic below relies on this.
    transfers.push_back(send_transfer(h, QStringLiteral("q-running"), false));
    // Separate workspaces keep the limit of one send per workspace, tested further down, from
    // stopping these before the overall ceiling does.
    for (int i = 0; i < 11; ++i)
        transfers.push_back(send_transfer(h, QStringLiteral("q-%1").arg(i), true, false, QStringLiteral("w-%1").arg(i)));
    QStringList granted;
    // The requests are made backwards, from q-10 to q-0, so a scheduler that served them in
    // request order would give a different result from one that follows the ready order.
    for (int i = 10; i >= 0; --i) {
        impl.request_relay_reconnect_admission(RelayTransferDirection::send, transfers[size_t(i) + 1]->id(),
            [&granted, i](bool admitted) { granted.append(QStringLiteral("%1:%2").arg(i).arg(admitted)); });
    }
    impl.schedule_relay_queue();
    // The ceiling is 10 streams: one runs, nine are granted in the ready order (whatever the
    // order of the requests), the last two keep waiting.
    QStringList expected;
    // One stream runs and the ceiling is 10, which leaves 10 - 1 = 9 grants: q-0 to q-8, written
    // "0:1" to "8:1", where the 1 after the colon is the admitted flag.
    for (int i = 0; i <= 8; ++i)
        expected.append(QStringLiteral("%1:1").arg(i));
    EXPECT_EQ(granted, expected);
    // The waiter list itself keeps request order: q-10 asked before q-9, so transfers[11] stands
    // ahead of transfers[10]. Its keys are the direction, a colon and the transfer id.
    EXPECT_EQ(impl.reconnect_waiter_order,
        (QList<QString>{QStringLiteral("send:") + transfers[11]->id(), QStringLiteral("send:") + transfers[10]->id()}));
    // Two waiters are left without an answer, so another pass has to come.
    EXPECT_TRUE(impl.schedule_timer.isActive());
    // Granted ids moved to the end of the ready order, in grant order.
    EXPECT_EQ(impl.state.relay_send_order.mid(3),
        (QList<QString>{QStringLiteral("q-0"), QStringLiteral("q-1"), QStringLiteral("q-2"), QStringLiteral("q-3"),
            QStringLiteral("q-4"), QStringLiteral("q-5"), QStringLiteral("q-6"), QStringLiteral("q-7"),
            QStringLiteral("q-8")}));
    EXPECT_EQ(impl.state.relay_send_order.first(), QStringLiteral("q-running"));

    // The granted ones stream again: the ceiling is reached and the next pass grants nothing.
    for (size_t i = 1; i <= 9; ++i) {
        // A grant does not itself make the transfer stream; the test plays the transport and sends
        // the two events that take it out of reconnecting.
        for (Type type : {Type::connecting, Type::transfer_started}) {
            RelayTransportEvent event;
            event.type = type;
            ASSERT_TRUE(transfers[i]->apply_transport_event(event));
        }
    }
    impl.schedule_relay_queue();
    // With 1 + 9 = 10 streams running there is no room, so the count must stay where the first
    // pass left it.
    EXPECT_EQ(granted.size(), 9);
    // Two streams end: the two that waited go next.
    ASSERT_TRUE(transfers[1]->cancel());
    // Cancelling q-0 and q-1 brings the streams from 10 down to 8, which frees exactly the two
    // places needed.
    ASSERT_TRUE(transfers[2]->cancel());
    impl.schedule_relay_queue();
    // Entries from index 9 on are those of the last pass. q-9 comes before q-10 although it asked
    // later, which shows the ready order at work again.
    EXPECT_EQ(granted.mid(9), (QStringList{QStringLiteral("9:1"), QStringLiteral("10:1")}));
    EXPECT_TRUE(impl.reconnect_waiter_order.isEmpty());
}

TEST(AgentRelayScheduler, WaitersWhoseTransferStoppedReconnectingAreRefused)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    auto moving = send_transfer(h, QStringLiteral("q-moving"), false);
    auto paused_by_user = send_transfer(h, QStringLiteral("q-paused"), true, true);
    // Three outcomes have to be told apart: empty means the callback has not run, false means
    // refused and true means granted. A plain bool could not separate a refusal from continued
    // waiting.
    std::optional<bool> moving_answer;
    std::optional<bool> paused_answer;
    std::optional<bool> unknown_answer;
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, moving->id(),
        [&moving_answer](bool admitted) { moving_answer = admitted; });
    impl.request_relay_reconnect_admission(RelayTransferDirection::send, paused_by_user->id(),
        [&paused_answer](bool admitted) { paused_answer = admitted; });
    impl.request_relay_reconnect_admission(RelayTransferDirection::receive, QStringLiteral("gone"),
        [&unknown_answer](bool admitted) { unknown_answer = admitted; });
    impl.schedule_relay_queue();
    EXPECT_EQ(moving_answer, false);
    EXPECT_EQ(unknown_answer, false); // no receive client: nothing to reconnect
    // This tests whether the optional is empty, not the value in it, so an answer of either kind
    // would fail here.
    EXPECT_FALSE(paused_answer); // a user's pause keeps it waiting
    // The two refused waiters are gone from the list; an answered request is not kept for a later
    // pass.
    EXPECT_EQ(impl.reconnect_waiter_order, QList<QString>{QStringLiteral("send:") + paused_by_user->id()});
    EXPECT_TRUE(impl.schedule_timer.isActive());
}

TEST(AgentRelayScheduler, FreeModeSendsRunOneAtATimePerWorkspace)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    send_transfer(h, QStringLiteral("q-running"), false, false, QStringLiteral("team-a"));
    auto same = send_transfer(h, QStringLiteral("q-same"), true, false, QStringLiteral("team-a"));
    auto other = send_transfer(h, QStringLiteral("q-other"), true, false, QStringLiteral("team-b"));
    QStringList granted;
    // The blocked transfer asks first and the free one second, so a waiter that cannot go must not
    // hold up another workspace's waiter behind it.
    for (const auto &transfer : {same, other}) {
        // The id is copied into the callback. Refusals are not recorded in the list, so the check
        // of the waiter order below is what proves that q-same still waits and was not turned
        // down.
        impl.request_relay_reconnect_admission(RelayTransferDirection::send, transfer->id(),
            [&granted, id = transfer->id()](bool admitted) { if (admitted) granted.append(id); });
    }
    impl.schedule_relay_queue();
    EXPECT_EQ(granted, QStringList{other->id()});
    EXPECT_EQ(impl.reconnect_waiter_order, QList<QString>{QStringLiteral("send:") + same->id()});
}

TEST(AgentRelayScheduler, GatesDecideWhetherTheTimerRuns)
{
    // The gates read these flags by reference, so changing a flag takes effect at the next pass.
    // They are declared before the harness and so outlive the callbacks it holds.
    bool work_allowed = false;
    bool admission = true;
    Service::Dependencies dependencies;
    dependencies.relay_work_allowed = [&work_allowed] { return work_allowed; };
    dependencies.new_work_admission = [&admission] { return admission; };
    RelayRuntimeHarness h(std::move(dependencies));
    auto &impl = h.impl();
    // The timer is started by hand, since a stopped one could not show whether the pass left it
    // alone or stopped it.
    impl.schedule_timer.start();
    impl.schedule_relay_queue();
    EXPECT_TRUE(impl.schedule_timer.isActive()); // the work gate leaves the timer as it is
    work_allowed = true;
    // With the work gate open the pass gets as far as the admission gate, and that one, when
    // closed, does stop the timer.
    admission = false;
    impl.schedule_relay_queue();
    EXPECT_FALSE(impl.schedule_timer.isActive());
    admission = true;
    // The pass before stopped the timer; without a new start the next check would hold even if the
    // pass did nothing.
    impl.schedule_timer.start();
    impl.schedule_relay_queue();
    EXPECT_FALSE(impl.schedule_timer.isActive()); // nothing to do: the timer stops

    DesktopTransferQueueRecord later;
    later.queue_id = QStringLiteral("relay:send:later");
    later.product = DesktopTransferQueueProduct::relay;
    later.direction = DesktopTransferQueueDirection::send;
    // The row lies 30 ahead of the harness clock, which stands still here, so the pass has nothing
    // to launch and just a later time to wait for.
    later.next_attempt_at = h.clock->wall.load() + 30;
    ASSERT_TRUE(impl.upsert_relay_queue_record(later, false, false));
    impl.schedule_relay_queue();
    EXPECT_TRUE(impl.schedule_timer.isActive()); // a retry due later keeps it running
}

// An IPC request that comes in while a pass runs closes the work gate between the pass's first
// look and its launches: the row due now is left for the next tick, so the timer keeps running
// although nothing streams and no retry lies ahead.
TEST(AgentRelayScheduler, AGateClosedDuringThePassKeepsTheTimerForTheRowDueNow)
{
    int looks = 0;
    Service::Dependencies dependencies;
    // The gate answers true to the first question and false from the second on, which imitates a
    // gate that closes in the middle of a pass.
    dependencies.relay_work_allowed = [&looks] { return ++looks == 1; };
    RelayRuntimeHarness h(std::move(dependencies));
    auto &impl = h.impl();
    DesktopTransferQueueRecord due;
    due.queue_id = QStringLiteral("relay:send:due");
    due.product = DesktopTransferQueueProduct::relay;
    due.direction = DesktopTransferQueueDirection::send;
    due.state = DesktopTransferQueueState::queued;
    // One before the current clock, so the row is due and its time alone does not hold it back.
    due.next_attempt_at = h.clock->wall.load() - 1;
    ASSERT_TRUE(impl.upsert_relay_queue_record(due, false, false));
    // Stopped after the row is stored, so an active timer below must have been started by the
    // pass.
    impl.schedule_timer.stop();

    impl.schedule_relay_queue();
    // More than one look shows that the gate was asked again after its single open answer.
    EXPECT_GT(looks, 1);
    EXPECT_TRUE(impl.schedule_timer.isActive());
    const DesktopTransferQueueRecord *kept = impl.relay_queue_record_by_id(due.queue_id);
    ASSERT_NE(kept, nullptr);
    // The row must be untouched, not launched or failed, or the next tick would have nothing to
    // pick up.
    EXPECT_EQ(kept->state, DesktopTransferQueueState::queued);
}

// A row admitted while the work gate is closed (the window's next request already came in) is
// looked at again on the next tick: nothing else wakes the queue once the gate opens.
TEST(AgentRelayScheduler, AGateClosedAtThePassStartKeepsTheTimerOnlyForAWaitingRow)
{
    bool work_allowed = false;
    Service::Dependencies dependencies;
    dependencies.relay_work_allowed = [&work_allowed] { return work_allowed; };
    RelayRuntimeHarness h(std::move(dependencies));
    auto &impl = h.impl();
    impl.schedule_timer.stop();
    // Compare the test of the gates above, where a running timer was left running: here it starts
    // out stopped, and with an empty queue the closed gate must not start it.
    impl.schedule_relay_queue();
    EXPECT_FALSE(impl.schedule_timer.isActive()); // nothing waits: no tick

    struct Case
    {
        const char *name;
        DesktopTransferQueueState state;
        bool user_paused;
        bool ticks;
    };
    // The first and third cases share the queued state and differ in user_paused alone, so the
    // pair shows that a pause by itself takes away the reason to tick. A completed row has nothing
    // left to run.
    const Case cases[] = {
        { "queued", DesktopTransferQueueState::queued, false, true },
        { "retrying", DesktopTransferQueueState::retrying, false, true },
        { "paused", DesktopTransferQueueState::queued, true, false },
        { "completed", DesktopTransferQueueState::completed, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DesktopTransferQueueRecord row;
        row.queue_id = QStringLiteral("relay:send:%1").arg(QLatin1String(c.name));
        row.product = DesktopTransferQueueProduct::relay;
        row.direction = DesktopTransferQueueDirection::send;
        row.state = c.state;
        row.user_paused = c.user_paused;
        row.next_attempt_at = h.clock->wall.load() - 1;
        ASSERT_TRUE(impl.upsert_relay_queue_record(row, false, false));
        // Clears whatever storing the row or the previous case did to the timer, so the result
        // belongs to this pass.
        impl.schedule_timer.stop();
        impl.schedule_relay_queue();
        EXPECT_EQ(impl.schedule_timer.isActive(), c.ticks);
        // The rows share one harness. A queued row left behind would keep the timer running and
        // spoil the paused and completed cases.
        impl.remove_relay_queue_record(row.queue_id, false);
    }
}

// A send transfer of the runtime's client moved to transferring, or on to reconnecting.
std::shared_ptr<RelayTransfer> running_send(RelayRuntimeHarness &h, bool reconnecting)
{
    // Unlike send_transfer this stores no queue record, so the caller has to tie the transfer to a
    // row itself, through bundle_child_runtimes or a record with its transfer id.
    auto &impl = h.impl();
    RelayClient &client = impl.send_runtime.client ? *impl.send_runtime.client
                                                   : h.install_client(DesktopTransferQueueDirection::send);
    auto transfer = client.start_send(StartRelaySendRequest());
    std::vector<Type> types{Type::connecting, Type::transfer_started};
    if (reconnecting)
        types.push_back(Type::peer_disconnected);
    for (Type type : types) {
        RelayTransportEvent event;
        event.type = type;
        EXPECT_TRUE(transfer->apply_transport_event(event));
    }
    return transfer;
}

TEST(AgentRelayScheduler, BundleChildReconnectsStayWithinTheBundleLimit)
{
    // The expected grants are the limit minus the live streams, capped by the number waiting. With
    // a limit of 3, two live and two waiting give 3 - 2 = 1; none live and four waiting give 3; a
    // limit of 0 is read as 1, so one live leaves 0.
    const struct
    {
        const char *name;
        int streams; // written through the safe state, where 0 reads as 1
        int live;
        int waiting;
        int granted;
    } cases[] = {
        {"three live of three", 3, 3, 1, 0},
        {"two live of three", 3, 2, 2, 1},
        {"none live of three", 3, 0, 4, 3},
        {"zero counts as one, one live", 0, 1, 1, 0},
        {"zero counts as one, none live", 0, 0, 2, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case keeps streams and waiters of one case from counting against the
        // limit of the next.
        RelayRuntimeHarness h;
        auto &impl = h.impl();
        RelayBundleSafeState state;
        state.schema_version = 2;
        state.bundle_id = QStringLiteral("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
        state.max_concurrent_relay_streams = c.streams;
        // Five children are enough for every case, since live plus waiting is at most 4 and the
        // loop below takes one child for each transfer.
        for (int i = 0; i < 5; ++i) {
            RelayBundleChildSafeState child;
            child.ordinal = i;
            // The number is padded with zeros to 12 digits to give a well-formed id: child 3 ends
            // in 000000000003.
            child.child_id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0'));
            child.size = 10;
            state.children.append(child);
            state.total_size += 10;
        }
        DesktopTransferQueueRecord bundle;
        bundle.queue_id = QStringLiteral("relay:bundle");
        bundle.product = DesktopTransferQueueProduct::relay;
        bundle.direction = DesktopTransferQueueDirection::send;
        bundle.state = DesktopTransferQueueState::running;
        bundle.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
            {QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(state)}});
        ASSERT_TRUE(impl.upsert_relay_queue_record(bundle, false, false));

        std::vector<std::shared_ptr<RelayTransfer>> children;
        for (int i = 0; i < c.live + c.waiting; ++i) {
            // The first c.live transfers stream and the rest are reconnecting, so the request loop
            // below can start at index c.live.
            children.push_back(running_send(h, i >= c.live));
            // These children have no queue rows of their own; this entry is what ties a transfer
            // to its bundle's row and so to the bundle's limit.
            impl.bundle_child_runtimes.insert(
                children.back()->id(), {bundle.queue_id, state.children.at(i).child_id});
        }
        int granted = 0;
        for (int i = c.live; i < c.live + c.waiting; ++i) {
            impl.request_relay_reconnect_admission(RelayTransferDirection::send,
                children[size_t(i)]->id(), [&granted](bool admitted) { granted += admitted ? 1 : 0; });
        }
        impl.schedule_relay_queue();
        EXPECT_EQ(granted, c.granted);
        // Those not granted must still be waiting: with three grants among four requests one
        // stays. A refusal would leave the grant count right but make this number too small.
        EXPECT_EQ(impl.reconnect_waiter_order.size(), c.waiting - c.granted);
    }
}

TEST(AgentRelayScheduler, CloudChildReconnectNeedsItsParentsAdmission)
{
    // The two rounds differ in the parent's cloud_admitted entry alone, so a different answer can
    // come from nothing else.
    for (const bool admitted : {false, true}) {
        SCOPED_TRACE(admitted);
        RelayRuntimeHarness h;
        auto &impl = h.impl();
        DesktopTransferQueueRecord parent;
        parent.queue_id = QStringLiteral("relay:cloud-parent:p");
        parent.product = DesktopTransferQueueProduct::relay;
        parent.direction = DesktopTransferQueueDirection::send;
        parent.state = DesktopTransferQueueState::running;
        // The child names its parent by this transfer id, not by the queue id, so the two strings
        // must match.
        parent.transfer_id = QStringLiteral("parent-t");
        QJsonObject parent_payload{{QStringLiteral("cloud_parent_draft"), true},
            {QStringLiteral("max_concurrent_relay_streams"), 2}};
        // For the round without admission the key is left out altogether, not written as false.
        if (admitted)
            parent_payload.insert(QStringLiteral("cloud_admitted"), true);
        parent.payload_json = compact_json(parent_payload);
        ASSERT_TRUE(impl.upsert_relay_queue_record(parent, false, false));

        const auto transfer = running_send(h, true);
        DesktopTransferQueueRecord child;
        child.queue_id = QStringLiteral("relay:send:child");
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::send;
        child.state = DesktopTransferQueueState::running;
        child.transfer_id = transfer->id();
        child.payload_json = compact_json(
            QJsonObject{{QStringLiteral("cloud_parent_transfer_id"), QStringLiteral("parent-t")}});
        ASSERT_TRUE(impl.upsert_relay_queue_record(child, false, false));

        std::optional<bool> answer;
        impl.request_relay_reconnect_admission(
            RelayTransferDirection::send, transfer->id(), [&answer](bool granted) { answer = granted; });
        impl.schedule_relay_queue();
        if (admitted) {
            EXPECT_EQ(answer, true);
        } else {
            // An empty optional means no answer yet; the waiter count after it confirms that the
            // request was kept.
            EXPECT_FALSE(answer); // it keeps waiting for the parent's admission
            EXPECT_EQ(impl.reconnect_waiter_order.size(), 1);
        }
    }
}

// A bundle send of one workspace: its first child done and its second still to go, with its
// recipient started, so it holds the workspace's single stream between children.
DesktopTransferQueueRecord bundle_send_row(const QString &queue_id, QJsonObject extra)
{
    RelayBundleSafeState state;
    // A fresh id per call lets one test store two such rows as two different bundles.
    state.bundle_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    state.workspace_id = QStringLiteral("team-a");
    state.direction = RelayTransferDirection::send;
    // Gives one child at 100 of 100 bytes and one at 0 of 100, so the total size is 200. The
    // ordinal is taken from the list size before the append, hence 0 and then 1.
    for (const RelayTransferState child_state : {RelayTransferState::completed, RelayTransferState::queued}) {
        RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(state.children.size());
        child.child_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        child.size = 100;
        child.bytes_transferred = child_state == RelayTransferState::completed ? 100 : 0;
        child.state = child_state;
        state.total_size += child.size;
        state.children.append(child);
    }
    // The caller's entries come in as a copy and the bundle entries are added to them. The queue
    // state is left to the caller, who must set it before storing the row.
    extra.insert(QStringLiteral("bundle"), true);
    extra.insert(QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(state));
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.workspace_id = QStringLiteral("team-a");
    record.payload_json = compact_json(extra);
    return record;
}

// A cancel retry streams nothing: due while another bundle holds the workspace's only stream
// between its children, it is made in that pass, and the timer runs on for the next retry.
TEST(AgentRelayScheduler, ACancelRetryDueBehindAHeldStreamIsMade)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    DesktopTransferQueueRecord holder
        = bundle_send_row(QStringLiteral("relay:bundle:send:holder"), {{QStringLiteral("bundle_recipient_started"), true}});
    holder.state = DesktopTransferQueueState::running;
    ASSERT_TRUE(impl.upsert_relay_queue_record(holder, true, false));
    DesktopTransferQueueRecord cancel = bundle_send_row(QStringLiteral("relay:bundle:send:cancel"),
        {{QStringLiteral("bundle_cancel_pending"), true}, {QStringLiteral("bundle_clear_pending"), true}});
    cancel.state = DesktopTransferQueueState::retrying;
    // This text serves as a marker: as long as it is unchanged no cancel attempt has been made,
    // because an attempt replaces it.
    cancel.safe_error_message = QStringLiteral("Cancelling.");
    cancel.next_attempt_at = h.clock->wall.load() + 1;
    ASSERT_TRUE(impl.upsert_relay_queue_record(cancel, true, false));

    impl.schedule_relay_queue();
    EXPECT_TRUE(impl.schedule_timer.isActive()) << "a retry due later keeps the timer";
    EXPECT_EQ(impl.relay_queue_record_by_id(cancel.queue_id)->safe_error_message, QStringLiteral("Cancelling."));

    // The clock is set to exactly the due time, so a row counts as due at equality, not just after
    // it.
    h.clock->wall.store(cancel.next_attempt_at);
    impl.schedule_relay_queue();
    const DesktopTransferQueueRecord *retried = impl.relay_queue_record_by_id(cancel.queue_id);
    ASSERT_NE(retried, nullptr);
    // The row has no secret to cancel with: the attempt says so and waits for the next one.
    EXPECT_EQ(retried->safe_error_message, QStringLiteral("Zazuv bundle recovery metadata is unavailable."));
    // The next attempt is counted from the time of this one: with a clock at 100 at the start, the
    // row is due at 101 and then again at 106.
    EXPECT_EQ(retried->next_attempt_at, cancel.next_attempt_at + 5);
    EXPECT_TRUE(impl.schedule_timer.isActive());
}

// The holder of a workspace's stream is launched in a pass and ends there without a stream
// (its saved state is unusable): the row queued behind it is launched in that same pass, not
// left to a timer that has nothing else to wait for.
TEST(AgentRelayScheduler, ARowBehindAHolderWhoseLaunchEndedIsLaunchedInTheSamePass)
{
    RelayRuntimeHarness h;
    auto &impl = h.impl();
    // This row is stored before the holder, so coming first does not let it run first; the
    // holder's started recipient gives it the claim on the team-a stream.
    DesktopTransferQueueRecord behind;
    behind.queue_id = QStringLiteral("relay:send:behind");
    behind.product = DesktopTransferQueueProduct::relay;
    behind.direction = DesktopTransferQueueDirection::send;
    behind.state = DesktopTransferQueueState::queued;
    behind.workspace_id = QStringLiteral("team-a");
    ASSERT_TRUE(impl.upsert_relay_queue_record(behind, true, false));
    DesktopTransferQueueRecord holder
        = bundle_send_row(QStringLiteral("relay:bundle:send:holder"), {{QStringLiteral("bundle_recipient_started"), true}});
    // Queued, not running as in the test before, so the pass itself has to launch the holder and
    // sees that launch end.
    holder.state = DesktopTransferQueueState::queued;
    ASSERT_TRUE(impl.upsert_relay_queue_record(holder, true, false));
    impl.schedule_timer.stop();

    impl.schedule_relay_queue();
    const DesktopTransferQueueRecord *ended = impl.relay_queue_record_by_id(holder.queue_id);
    ASSERT_NE(ended, nullptr);
    // Neither queued nor running: the launch was tried and is over. The exact final state is left
    // open on purpose of this check, which needs just that the stream is free again.
    EXPECT_NE(ended->state, DesktopTransferQueueState::queued);
    EXPECT_NE(ended->state, DesktopTransferQueueState::running);
    const DesktopTransferQueueRecord *launched = impl.relay_queue_record_by_id(behind.queue_id);
    ASSERT_NE(launched, nullptr);
    // Having left queued is enough to prove the launch was made in this single pass; how the send
    // goes on is not checked, and the row's message is printed if it fails.
    EXPECT_NE(launched->state, DesktopTransferQueueState::queued) << launched->safe_error_message.toStdString();
}

} // namespace
