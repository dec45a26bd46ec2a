// The hooks the transfer-queue service calls after it saved a change of a relay row, and the
// removal and pruning of queue records, over a real state database file.

#include "agent_relay_runtime_harness.h"
#include "desktop_agent/cloud/desktop_agent_cloud_relay_transport_router.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/secure_store/cloud_checkpoint_store.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

namespace agent_relay_persisted_updates_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using namespace vorlen::desktop::relay;
using vf::relay_test::InertRelayTransport;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using Operation = AgentRelayRuntimeService::QueueControlOperation;
using QueueState = DesktopTransferQueueState;

// Pads n to twelve digits, so child_id(1) ends in 000000000001. The same n gives the same id in
// every bundle, so a child is identified only together with its queue id.
QString child_id(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// An empty object becomes "{}" here, whereas compact_json writes it as empty text.
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Gives a running send without transfer id, resume id or secret reference; tests add what they
// need. Both timestamps are the same fixed value, so a later change of updated_at points to a
// write.
DesktopTransferQueueRecord relay_record(const QString &queue_id, QJsonObject payload = {})
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = QueueState::running;
    record.workspace_id = QStringLiteral("private");
    record.created_at = 1'700'000'000;
    record.updated_at = 1'700'000'000;
    record.payload_json = compact(payload);
    return record;
}

// A bundle send whose children are in the given states.
DesktopTransferQueueRecord bundle_record(
    const QString &queue_id, const QList<RelayTransferState> &children)
{
    RelayBundleSafeState state;
    state.schema_version = 2;
    // Every bundle built here has the same bundle id, so only the queue id tells two of them
    // apart. The direction is not set in this state, which matters to a test that seals data for a
    // receive.
    state.bundle_id = QStringLiteral("6f1c2a3b-4d5e-4f60-8a71-92b3c4d5e6f7");
    for (qsizetype i = 0; i < children.size(); ++i) {
        // The ordinal, the child id and the list position all come from i, so states can later be
        // compared by position. With 10 bytes a child, three children make a total of 30.
        RelayBundleChildSafeState child;
        child.ordinal = static_cast<qint32>(i);
        child.child_id = child_id(static_cast<int>(i));
        child.size = 10;
        child.state = children.at(i);
        state.children.append(child);
        state.total_size += 10;
    }
    return relay_record(queue_id,
        { { QStringLiteral("bundle"), true },
            { QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(state) } });
}

// Reads the child states in list order from the payload. A safe state that does not parse gives an
// empty list, which then fails the comparison with an expected non-empty one.
QList<RelayTransferState> child_states(const DesktopTransferQueueRecord &record)
{
    const auto state
        = relay_bundle_safe_state_from_json(json_object_from_compact(record.payload_json)
                                                .value(QStringLiteral("bundle_safe_state"))
                                                .toObject());
    QList<RelayTransferState> states;
    if (state) {
        for (const auto &child : state->children)
            states.append(child.state);
    }
    return states;
}

// Keeps one harness with a send client for each test. Transfers created here are real client
// objects over an inert transport, so tests drive them by applying events by hand.
class AgentRelayPersistedUpdatesTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        auto &impl = h.impl();
        impl.timer_context = &context;
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        // A null workspace means that no team is selected, in line with the "private" workspace of
        // the records.
        impl.selected_team_workspace = []() -> const teams::TeamWorkspace * { return nullptr; };
        client = &h.install_client(DesktopTransferQueueDirection::send);
        // The cast is unchecked and relies on the harness installing an InertRelayTransport for
        // sends. A harness with another transport type would make this undefined behaviour.
        transport = std::static_pointer_cast<InertRelayTransport>(impl.send_runtime.transport);
    }

    // A running transfer on the send client; mapped to a bundle child when `bundle` is given.
    QString running_transfer(const QString &bundle = {}, const QString &child = {})
    {
        auto transfer = client->start_send(StartRelaySendRequest());
        // The order matters: the transfer is taken through connecting before it starts, and each
        // event must be accepted for it to end up transferring.
        for (auto type :
            { RelayTransportEventType::connecting, RelayTransportEventType::transfer_started }) {
            RelayTransportEvent event;
            event.type = type;
            EXPECT_TRUE(transfer->apply_transport_event(event));
        }
        // This map from transfer id to queue id and child id is how a transfer is tied to a
        // bundle. Without an entry, a transfer can be reached only through a record's own
        // transfer_id.
        if (!bundle.isEmpty())
            h.impl().bundle_child_runtimes.insert(transfer->id(), { bundle, child });
        return transfer->id();
    }
    // The id must belong to a transfer of the send client, as the result of the lookup is
    // dereferenced without a check.
    RelayTransferState state_of(const QString &id) const
    {
        return client->transfer(id)->snapshot().state;
    }

    // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test goes
    // on.
    void save(const DesktopTransferQueueRecord &record)
    {
        ASSERT_TRUE(h.store.save_transfer_queue_record(record));
    }

    RelayRuntimeHarness h;
    // Declared after the harness and therefore destroyed before it. Qt drops single-shot timers
    // whose context object is gone, so such timers do not fire into a harness that is being torn
    // down.
    QObject context;
    // Points to the client that the harness returned by reference; the fixture does not delete it.
    RelayClient *client = nullptr;
    // Shared with the send runtime, so a change of its quiescent flag in a test is what the
    // service sees.
    std::shared_ptr<InertRelayTransport> transport;
};

TEST_F(AgentRelayPersistedUpdatesTest, PausingABundlePausesItsChildRuntimesAndItsOwnTransfer)
{
    const QString mine_a = running_transfer(QStringLiteral("q-bundle"), child_id(0));
    const QString mine_b = running_transfer(QStringLiteral("q-bundle"), child_id(1));
    // Has the same child id as the first transfer but another queue id, so matching on the child
    // id alone would wrongly pause it.
    const QString other = running_transfer(QStringLiteral("q-other"), child_id(0));
    const QString own = running_transfer();
    auto record = bundle_record(
        QStringLiteral("q-bundle"), { RelayTransferState::paused, RelayTransferState::paused });
    record.state = QueueState::paused;
    record.user_paused = true;
    // This transfer has no entry in the child map and is reached through the record alone.
    record.transfer_id = own;
    // The row is stored before the hook is called, because the hook goes by the stored row and not
    // just by the argument.
    save(record);

    h.service->apply_persisted_queue_update(record, Operation::pause);
    for (const QString &id : { mine_a, mine_b, own })
        EXPECT_EQ(state_of(id), RelayTransferState::paused);
    EXPECT_EQ(state_of(other), RelayTransferState::transferring);
    const auto *adopted = h.impl().relay_queue_record_by_id(QStringLiteral("q-bundle"));
    ASSERT_NE(adopted, nullptr);
    EXPECT_TRUE(adopted->user_paused);
    // The child states were already paused in the saved payload, so there is nothing to rewrite
    // and the text must be identical.
    EXPECT_EQ(h.store.transfer_queue_record(QStringLiteral("q-bundle"))->payload_json,
        record.payload_json)
        << "a pause writes nothing";
}

// A receive still preparing refuses a pause. A bundle paused then missed that child, which went
// on to connect and was attached at the broker, even sent its file, under the paused row; a
// pause that waited for the child's next reduction came too late when its socket opened first.
TEST_F(AgentRelayPersistedUpdatesTest, AChildReceiveStillPreparingWhenItsBundleIsPausedEndsBeforeItCanConnect)
{
    struct Case
    {
        const char *name;
        // The child starts after the pause was applied (a launch racing the pause): only the
        // reduction sees it.
        bool launched_after_pause;
    };
    for (const Case &c : { Case { "pause applied while it prepares", false },
                           Case { "first seen after the pause", true } }) {
        SCOPED_TRACE(c.name);
        // A harness of its own for each case keeps retired ids from one run out of the other, and
        // this test needs a receive client where the fixture has a send client.
        RelayRuntimeHarness harness;
        harness.impl().timer_context = &context;
        harness.impl().active_account_id = [] { return QStringLiteral("acct-1"); };
        harness.impl().selected_team_workspace = []() -> const teams::TeamWorkspace * { return nullptr; };
        RelayClient &receiving = harness.install_client(DesktopTransferQueueDirection::receive);
        // A receive of a second bundle that is not paused, under the same child id. It is the
        // control: ending it too would mean that the queue id was ignored.
        const auto elsewhere = receiving.start_receive(StartRelayReceiveRequest());
        harness.impl().bundle_child_runtimes.insert(elsewhere->id(), { QStringLiteral("q-running"), child_id(0) });
        auto running = bundle_record(
            QStringLiteral("q-running"), { RelayTransferState::queued, RelayTransferState::queued });
        running.direction = DesktopTransferQueueDirection::receive;
        running.state = QueueState::queued;
        ASSERT_TRUE(harness.store.save_transfer_queue_record(running));
        // Applying a resume brings the second bundle into memory as a queued row, so the later
        // refresh finds both bundles.
        harness.service->apply_persisted_queue_update(running, Operation::resume);

        auto paused = bundle_record(
            QStringLiteral("q-paused"), { RelayTransferState::paused, RelayTransferState::paused });
        paused.direction = DesktopTransferQueueDirection::receive;
        paused.state = QueueState::paused;
        paused.user_paused = true;
        ASSERT_TRUE(harness.store.save_transfer_queue_record(paused));
        std::shared_ptr<RelayTransfer> preparing;
        // Starts a receive and applies no event to it, which leaves it preparing. The map entry is
        // made right after the start, since the transfer id is not known earlier.
        const auto launch = [&] {
            preparing = receiving.start_receive(StartRelayReceiveRequest());
            harness.impl().bundle_child_runtimes.insert(preparing->id(), { QStringLiteral("q-paused"), child_id(0) });
        };
        // In the first case the child is mapped before the pause is applied, so the hook itself
        // must end it. In the second the hook finds no child, and the refresh below has to end it.
        if (!c.launched_after_pause)
            launch();
        harness.service->apply_persisted_queue_update(paused, Operation::pause);
        if (c.launched_after_pause) {
            launch();
            harness.impl().refresh_relay_state();
        }

        // Ended at once: its set-up can no longer move it on to open a socket.
        EXPECT_EQ(preparing->snapshot().state, RelayTransferState::cancelled);
        // A cancelled transfer must refuse the connecting event. If it were accepted, the attempt
        // would go on under a paused row.
        RelayTransportEvent connecting;
        connecting.type = RelayTransportEventType::connecting;
        EXPECT_FALSE(preparing->apply_transport_event(connecting));
        // The ended attempt is noted twice, in the overall set of retired ids and under its queue
        // id.
        EXPECT_TRUE(harness.impl().retired_transfer_ids.contains(preparing->id()));
        EXPECT_TRUE(harness.impl().retiring_runtime_ids_by_queue.value(QStringLiteral("q-paused")).contains(preparing->id()));
        // No snapshot of the ended attempt may remain for the child. The row checked below must
        // still show both children as paused, not one of them as cancelled.
        EXPECT_FALSE(harness.impl().child_snapshots.value(QStringLiteral("q-paused")).contains(child_id(0)));
        // The other bundle's receive still accepts the event and is in the connecting state after
        // another refresh, so the clean-up did not reach it.
        ASSERT_TRUE(elsewhere->apply_transport_event(connecting));
        harness.impl().refresh_relay_state();
        EXPECT_EQ(elsewhere->snapshot().state, RelayTransferState::connecting) << "only the paused bundle's child";
        const auto *adopted = harness.impl().relay_queue_record_by_id(QStringLiteral("q-paused"));
        ASSERT_NE(adopted, nullptr);
        EXPECT_EQ(adopted->state, QueueState::paused);
        EXPECT_TRUE(adopted->user_paused);
        EXPECT_EQ(child_states(*adopted), (QList<RelayTransferState> { RelayTransferState::paused, RelayTransferState::paused }));

        // Resumed, the child is queued to start again; the ended attempt is not woken.
        paused.state = QueueState::queued;
        paused.user_paused = false;
        // The saved payload still lists both children as paused. Turning them into queued is the
        // work of the resume hook, which is checked in the store afterwards.
        ASSERT_TRUE(harness.store.save_transfer_queue_record(paused));
        harness.service->apply_persisted_queue_update(paused, Operation::resume);
        harness.impl().refresh_relay_state();
        EXPECT_EQ(child_states(*harness.store.transfer_queue_record(QStringLiteral("q-paused"))),
                  (QList<RelayTransferState> { RelayTransferState::queued, RelayTransferState::queued }));
        EXPECT_EQ(preparing->snapshot().state, RelayTransferState::cancelled);
        // The bundle's children must count as closed although the cancelled transfer object still
        // exists, otherwise the queued child could not be started again.
        EXPECT_TRUE(harness.impl().bundle_children_are_closed(*harness.impl().relay_queue_record_by_id(QStringLiteral("q-paused"))))
            << "the ended attempt lets a new one start";
    }
}

TEST_F(AgentRelayPersistedUpdatesTest, ResumingABundleRewritesItOnceAndWakesItsChildren)
{
    // The children cover three situations: one runtime that is paused, one that has failed, and a
    // completed child with no runtime at all.
    const QString paused = running_transfer(QStringLiteral("q-bundle"), child_id(0));
    ASSERT_TRUE(client->pause_transfer(paused));
    const QString failed = running_transfer(QStringLiteral("q-bundle"), child_id(1));
    RelayTransportEvent failure;
    failure.type = RelayTransportEventType::failed;
    ASSERT_TRUE(client->transfer(failed)->apply_transport_event(failure));
    ASSERT_EQ(state_of(failed), RelayTransferState::failed);
    auto record = bundle_record(QStringLiteral("q-bundle"),
        { RelayTransferState::paused, RelayTransferState::paused, RelayTransferState::completed });
    record.state = QueueState::queued;
    save(record);
    // Moves the wall clock past the record's timestamp of 1,700,000,000, so a rewrite can be
    // recognised by its time.
    h.clock->wall = 1'800'000'000;

    // Preparing a resume retires the failed runtime but does not yet rewrite the row.
    h.service->prepare_bundle_resume(record);
    EXPECT_TRUE(h.impl().retired_transfer_ids.contains(failed))
        << "failed child runtimes retire before the resume";
    // Both collections are emptied so that the checks after the resume prove that the resume
    // retires the failed runtime by itself, not that the preparation did so before.
    h.impl().retired_transfer_ids.clear();
    h.impl().retiring_runtime_ids_by_queue.clear();

    h.service->apply_persisted_queue_update(record, Operation::resume);
    const auto stored = h.store.transfer_queue_record(QStringLiteral("q-bundle"));
    ASSERT_TRUE(stored);
    // The paused children become queued, and the completed one must keep its state or it would be
    // transferred a second time.
    EXPECT_EQ(child_states(*stored),
        (QList<RelayTransferState> { RelayTransferState::queued, RelayTransferState::queued,
            RelayTransferState::completed }));
    EXPECT_EQ(stored->updated_at, 1'800'000'000);
    // Memory must hold the same rewritten payload as the store, since later passes read the row
    // from memory.
    EXPECT_EQ(child_states(*h.impl().relay_queue_record_by_id(QStringLiteral("q-bundle"))),
        child_states(*stored));
    // Checks only that the runtime has left the paused state, without fixing which state it goes
    // to next.
    EXPECT_NE(state_of(paused), RelayTransferState::paused);
    EXPECT_TRUE(h.impl().retired_transfer_ids.contains(failed));
    EXPECT_TRUE(
        h.impl().retiring_runtime_ids_by_queue.value(QStringLiteral("q-bundle")).contains(failed));

    // Once more: the payload is already normalised, nothing is written.
    h.clock->wall = 1'900'000'000;
    // The argument still lists the children as paused, so the decision to write nothing has to
    // come from the stored row.
    h.service->apply_persisted_queue_update(record, Operation::resume);
    // The clock now stands at 1,900,000,000. A second write would have carried that time, so the
    // older value proves that there was none.
    EXPECT_EQ(h.store.transfer_queue_record(QStringLiteral("q-bundle"))->updated_at, 1'800'000'000);
}

TEST_F(AgentRelayPersistedUpdatesTest, AResumeOfARowPausedAgainMeanwhileDoesNothing)
{
    const QString paused = running_transfer(QStringLiteral("q-bundle"), child_id(0));
    ASSERT_TRUE(client->pause_transfer(paused));
    // The stored row is paused by the user while the argument below says queued and not paused.
    // This is what the hook sees when a pause is saved between the resume and its call.
    auto stored = bundle_record(QStringLiteral("q-bundle"), { RelayTransferState::paused });
    stored.state = QueueState::paused;
    stored.user_paused = true;
    save(stored);
    auto record = stored;
    record.user_paused = false;
    record.state = QueueState::queued;

    h.service->apply_persisted_queue_update(record, Operation::resume);
    // The runtime must stay asleep: waking it would transfer data for a row that the user has
    // paused.
    EXPECT_EQ(state_of(paused), RelayTransferState::paused);
    EXPECT_EQ(h.store.transfer_queue_record(QStringLiteral("q-bundle"))->payload_json,
        stored.payload_json);
    const auto *adopted = h.impl().relay_queue_record_by_id(QStringLiteral("q-bundle"));
    ASSERT_NE(adopted, nullptr);
    EXPECT_TRUE(adopted->user_paused) << "the stored row is adopted";

    // A missing row: no runtime action at all.
    auto gone = bundle_record(QStringLiteral("q-gone"), { RelayTransferState::paused });
    // This record was never saved, so the resume must not add it to memory either.
    h.service->apply_persisted_queue_update(gone, Operation::resume);
    EXPECT_EQ(h.impl().relay_queue_record_by_id(QStringLiteral("q-gone")), nullptr);
}

TEST_F(AgentRelayPersistedUpdatesTest, ACancelReleasesTheReservationOnlyOnceTheTransportIsQuiet)
{
    struct Case
    {
        const char *name;
        bool quiescent;
        bool released;
    };
    // Both cases run in one fixture, so each creates its own reservation, transfer and resume id.
    // Otherwise the second could find what the first left behind.
    for (const Case &c : { Case { "busy", false, false }, Case { "quiescent", true, true } }) {
        SCOPED_TRACE(c.name);
        const QString reservation = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString transfer = running_transfer();
        // A resumable record keeps the queue id of its resume key.
        const QString resume_id = QStringLiteral("resume-") + QString::fromLatin1(c.name);
        // The queue id is derived from the direction and the resume id, so "resume-busy" gives
        // relay:send:resume-busy.
        auto record = relay_record(
            desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, resume_id),
            { { QStringLiteral("use_dero_zaru"), true },
                { QStringLiteral("dero_zaru_reservation_id"), reservation } });
        record.transfer_id = transfer;
        record.resume_id = resume_id;
        record.state = QueueState::cancelled;
        // Set on the transport that the service also holds, before the cancel asks whether it is
        // quiet.
        transport->quiescent = c.quiescent;
        // Stopped first, so that the check at the end of the loop shows this cancel starting the
        // timer and not an earlier call.
        h.impl().schedule_follow_up_timer.stop();

        // The record was not saved beforehand. A cancel still applies and the row is adopted as
        // cancelled, whereas a resume without a stored row does nothing.
        h.service->apply_persisted_queue_update(record, Operation::cancel);
        EXPECT_EQ(state_of(transfer), RelayTransferState::cancelled);
        // The transfer is cancelled in both cases. The release of the reservation and the final
        // clean-up wait for a quiet transport, so with a busy one neither has happened yet.
        EXPECT_EQ(h.impl().dero_zaru_releases_in_progress.contains(reservation), c.released);
        EXPECT_EQ(h.impl().terminal_cleanup_done.contains(transfer), c.released);
        ASSERT_NE(h.impl().relay_queue_record_by_id(record.queue_id), nullptr);
        EXPECT_EQ(h.impl().relay_queue_record_by_id(record.queue_id)->state, QueueState::cancelled);
        EXPECT_TRUE(h.impl().schedule_follow_up_timer.isActive());
    }
}

TEST_F(AgentRelayPersistedUpdatesTest, CloudParentsAreAdoptedAsStoredAndOnlyTheCancelReachesTheirTransfer)
{
    const QString transfer = running_transfer();
    // The draft flag makes this row a cloud parent. It is linked to a running transfer, so a
    // wrongly applied pause would be visible.
    auto parent = relay_record(
        QStringLiteral("q-cloud"), { { QStringLiteral("cloud_parent_draft"), true } });
    parent.transfer_id = transfer;
    save(parent);
    // A pause the store does not hold is not applied: the stored row is adopted as it is.
    parent.user_paused = true;
    h.service->apply_persisted_queue_update(parent, Operation::pause);
    EXPECT_EQ(state_of(transfer), RelayTransferState::transferring);
    ASSERT_NE(h.impl().relay_queue_record_by_id(QStringLiteral("q-cloud")), nullptr);
    EXPECT_FALSE(h.impl().relay_queue_record_by_id(QStringLiteral("q-cloud"))->user_paused);

    // The cancelled state is not saved, just as the pause above was not. Unlike the pause, the
    // cancel still reaches the transfer, and the parent row stays in memory.
    parent.state = QueueState::cancelled;
    h.service->apply_persisted_queue_update(parent, Operation::cancel);
    EXPECT_EQ(state_of(transfer), RelayTransferState::cancelled);
    EXPECT_NE(h.impl().relay_queue_record_by_id(QStringLiteral("q-cloud")), nullptr);
}

TEST_F(AgentRelayPersistedUpdatesTest, RemovalsOfPlainAndCloudRows)
{
    auto &impl = h.impl();
    const QString reservation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Both rows use Dero Zaru and name a reservation, so the transport mode is what decides
    // whether a removal releases it.
    const auto plain = relay_record(QStringLiteral("q-plain"),
        { { QStringLiteral("use_dero_zaru"), true },
            { QStringLiteral("dero_zaru_reservation_id"), reservation } });
    const auto cloud = relay_record(QStringLiteral("q-cloud"),
        { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") },
            { QStringLiteral("use_dero_zaru"), true },
            { QStringLiteral("dero_zaru_reservation_id"),
                QUuid::createUuid().toString(QUuid::WithoutBraces) } });
    // With false as the second argument the rows are put into memory without being written to the
    // store, so a removal finds no stored row that would hold them back.
    ASSERT_TRUE(impl.upsert_relay_queue_record(plain, false, false));
    ASSERT_TRUE(impl.upsert_relay_queue_record(cloud, false, false));
    impl.child_snapshots[QStringLiteral("q-plain")].insert(child_id(0), RelayTransferSnapshot());
    // Clears what the two inserts reported, so the list of removed ids holds only the removals
    // below.
    h.forget_notifications();

    // One call has to take the row out of memory, report it, begin the release of its reservation
    // and drop the cached child snapshots.
    h.service->apply_persisted_queue_removal(plain);
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("q-plain")), nullptr);
    EXPECT_EQ(h.removed, QStringList { QStringLiteral("q-plain") });
    EXPECT_TRUE(impl.dero_zaru_releases_in_progress.contains(reservation));
    EXPECT_FALSE(impl.child_snapshots.contains(QStringLiteral("q-plain")));

    // A cloud row leaves memory once it is gone from the store, without a Dero Zaru release.
    h.service->apply_persisted_queue_removal(cloud);
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("q-cloud")), nullptr);
    // The single entry is the plain row's reservation from before, so the cloud row has added
    // nothing.
    EXPECT_EQ(impl.dero_zaru_releases_in_progress.size(), 1) << "no release for a cloud row";
    EXPECT_EQ(h.removed, (QStringList{QStringLiteral("q-plain"), QStringLiteral("q-cloud")}));
}

// A removed cloud row hands over every secret it named; memory follows only once the stored
// row is gone and memory still holds the removed version.
TEST_F(AgentRelayPersistedUpdatesTest, ARemovedCloudRowHandsOverItsSecretsAndLeavesMemoryWithTheStoredRow)
{
    auto &impl = h.impl();
    auto secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    // The service keeps a plain pointer to this local store, so it has to be reset before the test
    // returns: the harness lives longer than the local.
    impl.secure_store = secrets.get();
    QList<std::pair<QStringList, QString>> handed;
    // Records the references and the reason instead of deleting anything, which lets the test
    // compare their exact order.
    impl.clean_up_secrets = [&handed](const QList<QString> &refs, const QString &reason) {
        handed.append({QStringList(refs.begin(), refs.end()), reason});
    };
    h.install_client(DesktopTransferQueueDirection::receive);

    // A download parent with a staged rebind: its references, trimmed, blanks dropped.
    auto parent = bundle_record(QStringLiteral("relay:cloud-receive-parent:p"), { RelayTransferState::queued });
    // The payload is changed to a receive before anything is sealed into it. The seal depends on
    // the safe state's direction, so changing that afterwards would make the local state
    // unreadable.
    QJsonObject parent_payload = json_object_from_compact(parent.payload_json);
    QJsonObject safe = parent_payload.value(QStringLiteral("bundle_safe_state")).toObject();
    safe.insert(QStringLiteral("direction"), QStringLiteral("receive"));
    parent_payload.insert(QStringLiteral("bundle_safe_state"), safe);
    parent_payload.insert(QStringLiteral("cloud_recipient_parent"), true);
    parent.payload_json = compact(parent_payload);
    parent.direction = DesktopTransferQueueDirection::receive;
    parent.transfer_id = QStringLiteral("p");
    parent.secret_ref = QStringLiteral("vf_relay_cloud_receive:p");
    const QByteArray key(32, 'k');
    // References come as plain text or as an object with a "ref" key. Of the four entries two are
    // blank and one is padded, which leaves ref-a and ref-b; the row's own secret reference
    // follows as the third.
    ASSERT_TRUE(store_bundle_local_state(&parent, key,
        QJsonObject { { QStringLiteral("cloud_recipient_rebind_pending"),
            QJsonObject { { QStringLiteral("refs"),
                QJsonArray { QStringLiteral("ref-a"), QJsonObject { { QStringLiteral("ref"), QStringLiteral(" ref-b ") } },
                    QString(), QJsonObject { { QStringLiteral("ref"), QString() } } } } } } }));
    // The removal needs this key to open the sealed state. Without it the references inside could
    // not be found and would not be handed over.
    ASSERT_TRUE(secrets->write_text(parent.secret_ref, bundle_local_state_key_text(key), nullptr));
    ASSERT_TRUE(impl.upsert_relay_queue_record(parent, false, false));
    h.service->apply_persisted_queue_removal(parent);
    ASSERT_EQ(handed.size(), 1);
    EXPECT_EQ(handed.at(0).first,
        (QStringList { QStringLiteral("ref-a"), QStringLiteral("ref-b"), parent.secret_ref }));
    EXPECT_EQ(handed.at(0).second, QStringLiteral("cloud-queue-committed-clear"));
    EXPECT_EQ(impl.relay_queue_record_by_id(parent.queue_id), nullptr);

    // A cloud-backed download file also names its clean-up checkpoint; while its row is still
    // stored, memory keeps it.
    auto file = relay_record(QStringLiteral("relay:cloud:f"),
        { { QStringLiteral("transport_mode"), QStringLiteral("cloud_backed") } });
    file.direction = DesktopTransferQueueDirection::receive;
    file.transfer_id = QStringLiteral("f-t");
    file.secret_ref = QStringLiteral("cloud-context:receive:f");
    // True as the second argument also writes the row to the store, which is the condition for the
    // first removal below to leave it in memory.
    ASSERT_TRUE(impl.upsert_relay_queue_record(file, true, false));
    // Its transport context goes with it, so no later launch finds the removed file's.
    auto contexts = std::make_shared<vorlen::desktop_agent::CloudRelayContextRegistry>(nullptr);
    const auto kept_contexts = impl.cloud_contexts;
    // A separate registry is put in place for this part and the previous one is put back after the
    // removal.
    impl.cloud_contexts = contexts;
    vorlen::native::CloudTransferContext context;
    context.direction = vorlen::desktop::relay::RelayTransferDirection::receive;
    context.transfer_id = QStringLiteral("t");
    context.file_id = QStringLiteral("f");
    context.job_key = QByteArray(32, 'k');
    context.frames_per_segment = 4;
    context.logical_size = 4096;
    // The checkpoint repeats the direction, ids, size and frame count of the context. Keep the two
    // in step when changing one of them.
    vorlen::native::CloudCheckpoint checkpoint;
    checkpoint.direction = vorlen::native::CloudCheckpointDirection::receive;
    checkpoint.secret_ref = file.secret_ref;
    checkpoint.transfer_id = context.transfer_id;
    checkpoint.file_id = context.file_id;
    checkpoint.logical_size = context.logical_size;
    checkpoint.frames_per_segment = 4;
    checkpoint.partial_path = QStringLiteral("/tmp/dl/file.part");
    context.checkpoint = checkpoint;
    ASSERT_TRUE(contexts->register_context(file.secret_ref, context, {}));
    // The row is still stored at this point. The secrets are handed over, the context is dropped
    // and the transfer is retired at once; only the row in memory has to wait.
    h.service->apply_persisted_queue_removal(file);
    EXPECT_FALSE(contexts->context(file.secret_ref).has_value());
    impl.cloud_contexts = kept_contexts;
    ASSERT_EQ(handed.size(), 2);
    // The second reference is derived from the first, so the checkpoint is cleaned up although the
    // row does not name it.
    EXPECT_EQ(handed.at(1).first,
        (QStringList { file.secret_ref, vorlen::native::cloud_cleanup_checkpoint_ref(file.secret_ref) }));
    EXPECT_NE(impl.relay_queue_record_by_id(file.queue_id), nullptr);
    EXPECT_TRUE(impl.retired_transfer_ids.contains(QStringLiteral("f-t")));
    // Once the stored row is gone, the same call made again takes the row out of memory.
    ASSERT_TRUE(h.store.remove_transfer_queue_record(file.queue_id));
    h.service->apply_persisted_queue_removal(file);
    EXPECT_EQ(impl.relay_queue_record_by_id(file.queue_id), nullptr);
    // Takes the pointer back before the local secure store is destroyed.
    impl.secure_store = nullptr;
}

TEST_F(AgentRelayPersistedUpdatesTest, RemoveRelayQueueRecord)
{
    auto &impl = h.impl();
    const QString reservation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto record = relay_record(QStringLiteral("q-1"),
        { { QStringLiteral("use_dero_zaru"), true },
            { QStringLiteral("dero_zaru_reservation_id"), reservation } });
    // The row is saved separately, because the insert below touches memory only.
    save(record);
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, false, false));
    ASSERT_TRUE(impl.upsert_relay_queue_record(relay_record(QStringLiteral("q-2")), false, false));
    // The reservation is already marked as released. Removing the row has to forget that mark too,
    // or the set would keep ids of rows that no longer exist.
    impl.released_dero_zaru_reservations.insert(reservation);
    impl.state.relay_send_order = { QStringLiteral("q-1"), QStringLiteral("q-2") };
    // The cache keys have a leading blank and are therefore different from the row's own id.
    impl.child_snapshots[QStringLiteral(" q-1")].insert(child_id(0), RelayTransferSnapshot());
    impl.bundle_presentations.insert(QStringLiteral(" q-1"), {});
    h.forget_notifications();

    // A blank id only clears the caches of that exact text.
    impl.remove_relay_queue_record(QStringLiteral(" q-1"), true);
    // The row is looked up by the trimmed id, the caches by the text as given. So " q-1" removes
    // the row q-1 and the caches filed under " q-1", while three blanks match no row and report
    // nothing.
    impl.remove_relay_queue_record(QStringLiteral("   "), true);
    EXPECT_FALSE(impl.child_snapshots.contains(QStringLiteral(" q-1")));
    EXPECT_FALSE(impl.bundle_presentations.contains(QStringLiteral(" q-1")));
    EXPECT_EQ(h.removed, QStringList { QStringLiteral("q-1") });
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("q-1")), nullptr);
    EXPECT_NE(impl.relay_queue_record_by_id(QStringLiteral("q-2")), nullptr);
    // The send order loses only the removed id, and the remaining entry keeps its place.
    EXPECT_EQ(impl.state.relay_send_order, QStringList { QStringLiteral("q-2") });
    EXPECT_FALSE(impl.released_dero_zaru_reservations.contains(reservation));
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("q-1")));

    // Without remove_stored the row stays.
    save(relay_record(QStringLiteral("q-2")));
    // False limits the removal to memory, so the row saved just before is still in the store.
    impl.remove_relay_queue_record(QStringLiteral("q-2"), false);
    EXPECT_TRUE(h.store.transfer_queue_record(QStringLiteral("q-2")));
}

// Runs one statement on the state file through a connection of its own.
bool run_sql(const QString &database, const QString &sql)
{
    // Qt connections are registered by name for the whole process, so a fresh name keeps this one
    // from replacing another.
    const QString name = QUuid::createUuid().toString();
    bool ok = false;
    {
        // The database object and its query live in an inner block, because removeDatabase must
        // not be called while objects still use the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database);
        // The statement is run only if the file could be opened, so false stands for either
        // failure.
        ok = db.open() && QSqlQuery(db).exec(sql);
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// The window was told the row is gone: a delete the database refuses must neither leave the row
// for the next start nor let it back into the list while the delete is retried.
TEST_F(AgentRelayPersistedUpdatesTest, ARefusedRowDeleteIsRetriedAndTheRowStaysHidden)
{
    auto &impl = h.impl();
    const QString id = QStringLiteral("relay:send:held");
    auto record = relay_record(id);
    record.state = QueueState::paused;
    record.user_paused = true;
    save(record);
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, false, false));
    const QString database = h.store.database_path();
    // The trigger fires for this one queue id. Its abort makes the delete statement fail and
    // leaves the row in place, while deletes of other rows still work.
    ASSERT_TRUE(run_sql(database, QStringLiteral("create trigger test_refuse_queue_delete before delete on "
                                                 "transfer_queue when old.queue_id = '%1' begin "
                                                 "select raise(abort, 'refused by the test'); end").arg(id)));
    h.forget_notifications();

    // The removal is reported and the row leaves memory even though the delete has failed. The
    // stored row checked below confirms that the trigger took effect.
    impl.remove_relay_queue_record(id, true);
    EXPECT_EQ(h.removed, QStringList{id});
    EXPECT_EQ(impl.relay_queue_record_by_id(id), nullptr);
    ASSERT_TRUE(h.store.transfer_queue_record(id));
    // The running timer is what brings the next attempt at the delete.
    EXPECT_TRUE(impl.schedule_timer.isActive());

    // Neither a write of the row, a restore from the file nor a pass brings it back meanwhile.
    EXPECT_FALSE(impl.upsert_relay_queue_record(record, false, false));
    // Tries both forms of restore, the general one with an empty id and the one for exactly this
    // row.
    impl.restore_relay_queue_records(QString());
    impl.restore_relay_queue_records(id);
    // This pass tries the delete again and is refused again. It must neither report the removal a
    // second time nor let the timer run out.
    impl.schedule_relay_queue();
    EXPECT_EQ(impl.relay_queue_record_by_id(id), nullptr);
    EXPECT_TRUE(h.store.transfer_queue_record(id));
    EXPECT_EQ(h.removed, QStringList{id});
    EXPECT_TRUE(impl.schedule_timer.isActive());

    // The next pass after the database gives way deletes it.
    ASSERT_TRUE(run_sql(database, QStringLiteral("drop trigger test_refuse_queue_delete")));
    // With the trigger gone, an ordinary pass is enough to finish the delete; no new removal call
    // is needed.
    impl.schedule_relay_queue();
    EXPECT_FALSE(h.store.transfer_queue_record(id));
    EXPECT_EQ(impl.relay_queue_record_by_id(id), nullptr);

    // A restart finds nothing to bring back, and the id is an ordinary one again.
    RelayRuntimeHarness restarted({}, database);
    restarted.impl().restore_relay_queue_records(QString());
    EXPECT_EQ(restarted.impl().relay_queue_record_by_id(id), nullptr);
    // The insert that was refused while the delete was pending is accepted now, so the id is no
    // longer blocked.
    EXPECT_TRUE(impl.upsert_relay_queue_record(record, false, false));
}

TEST_F(AgentRelayPersistedUpdatesTest, HistoryAndActivityClearFollowTheStoredRow)
{
    auto &impl = h.impl();
    // A listed snapshot is tied to its record by the queue id alone, so no other field is needed.
    const auto snapshot_of = [](const QString &queue_id) {
        RelayTransferSnapshot snapshot;
        snapshot.queue_id = queue_id;
        return snapshot;
    };
    auto done = relay_record(QStringLiteral("q-done"));
    done.state = QueueState::completed;
    auto cleared = relay_record(QStringLiteral("q-cleared"));
    cleared.state = QueueState::completed;
    ASSERT_TRUE(impl.upsert_relay_queue_record(done, false, false));
    ASSERT_TRUE(impl.upsert_relay_queue_record(cleared, false, false));
    // One entry for each outcome: a row that becomes history, one that is cleared later, one
    // without a queue id, and one whose queue id has no record.
    impl.state.transfers
        = { snapshot_of(QStringLiteral("q-done")), snapshot_of(QStringLiteral("q-cleared")),
              snapshot_of(QString()), snapshot_of(QStringLiteral("q-nowhere")) };
    impl.child_snapshots[QStringLiteral("q-done")].insert(child_id(0), RelayTransferSnapshot());

    // History: only when the stored row is the one the service turned into history.
    auto history = done;
    // The history version is written to the store while memory still holds the completed row,
    // which is the state the hook meets after the service has saved.
    history.payload_json = compact({ { QStringLiteral("history_only"), true } });
    save(history);
    auto stale = history;
    // A difference in the display name alone is enough for the record to count as outdated, and
    // the call then changes neither the list nor the revision.
    stale.display_name = QStringLiteral("changed");
    const qint64 revision = impl.activity_revision;
    h.service->apply_persisted_queue_history(stale);
    EXPECT_EQ(impl.state.transfers.size(), 4);
    EXPECT_EQ(impl.activity_revision, revision);
    // The whole list is filtered again and not just this row's entry, which is why q-nowhere goes
    // too and four entries become two.
    h.service->apply_persisted_queue_history(history);
    EXPECT_GT(impl.activity_revision, revision);
    EXPECT_FALSE(impl.child_snapshots.contains(QStringLiteral("q-done")));
    QStringList listed;
    for (const auto &snapshot : impl.state.transfers)
        listed.append(snapshot.queue_id);
    EXPECT_EQ(listed, (QStringList { QStringLiteral("q-cleared"), QString() }))
        << "history rows and missing records leave the list; an empty queue id stays";

    // Activity clear: the stored flag and the same admission on all three sides.
    auto flagged = cleared;
    flagged.activity_cleared = true;
    save(flagged);
    // The secret reference stands for another admission under the same queue id. Clearing must not
    // reach the row if it has since been used for a new transfer.
    auto other_admission = cleared;
    other_admission.secret_ref = QStringLiteral("vf_relay_other");
    h.service->apply_persisted_queue_activity_clear(other_admission);
    EXPECT_FALSE(impl.relay_queue_record_by_id(QStringLiteral("q-cleared"))->activity_cleared);
    // The argument itself does not carry the cleared flag. The flag in memory can therefore only
    // come from the stored row.
    h.service->apply_persisted_queue_activity_clear(cleared);
    EXPECT_TRUE(impl.relay_queue_record_by_id(QStringLiteral("q-cleared"))->activity_cleared);
    // The cleared row's entry leaves the list as well, so just the entry without a queue id
    // remains.
    ASSERT_EQ(impl.state.transfers.size(), 1);
    EXPECT_TRUE(impl.state.transfers.front().queue_id.isEmpty());
}

TEST_F(AgentRelayPersistedUpdatesTest, AConflictingWriterMakesTheResumeRetryUntilTheQueueChanges)
{
    struct Case
    {
        const char *name;
        // With 4 the writer disturbs the first four adoptions and then stops. With -1 it disturbs
        // every one of them.
        int conflicting_writes; // -1: until the generation moves
    };
    for (const Case &c : { Case { "writer gives up", 4 }, Case { "writer keeps on", -1 } }) {
        SCOPED_TRACE(c.name);
        auto &impl = h.impl();
        // Turns the case name into its own queue id, such as q-writer-gives-up, so the two runs do
        // not share a row.
        const QString queue_id = QStringLiteral("q-")
            + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'));
        auto record = bundle_record(queue_id, { RelayTransferState::paused });
        record.state = QueueState::queued;
        save(record);

        // A second connection changes the row each time the runtime adopts it.
        SqliteDesktopStateStore writer(h.store.database_path());
        ASSERT_TRUE(writer.open());
        int adoptions = 0;
        int writes = 0;
        // The hook runs while the runtime is between adopting the row and writing it. Changing the
        // row through the second connection at that moment makes the runtime's copy outdated, so
        // its write must not go through.
        impl.on_relay_queue_changed = [&](const DesktopTransferQueueRecord &changed) {
            if (changed.queue_id != queue_id)
                return;
            ++adoptions;
            if (c.conflicting_writes >= 0 && writes >= c.conflicting_writes)
                return;
            // Reads the current row again and raises a counter that has nothing to do with the
            // resume. Any change of the row is a conflict, and the child states stay as they were.
            auto row = writer.transfer_queue_record(queue_id);
            ASSERT_TRUE(row);
            row->retry_count += 1;
            ASSERT_TRUE(writer.save_transfer_queue_record(*row));
            ++writes;
        };

        h.service->apply_persisted_queue_update(record, Operation::resume);
        // The first three attempts all meet a conflict and happen inside the call. Trying on
        // without a limit would block the event loop while the other writer is busy.
        EXPECT_EQ(adoptions, 3) << "three attempts, then the retry is left to the event loop";
        EXPECT_EQ(child_states(*h.store.transfer_queue_record(queue_id)),
            QList<RelayTransferState> { RelayTransferState::paused });

        if (c.conflicting_writes >= 0) {
            // Three of the four conflicting writes are used up by the call. The first later
            // attempt meets the fourth, and the one after it finds the row unchanged and queues
            // the child.
            ASSERT_TRUE(wait_until(
                [&] {
                    return child_states(*h.store.transfer_queue_record(queue_id))
                        == QList<RelayTransferState> { RelayTransferState::queued };
                },
                20000));
            EXPECT_EQ(writes, c.conflicting_writes);
        } else {
            // Nine adoptions are three rounds of three: the one inside the call and two more
            // started by the timer.
            ASSERT_TRUE(wait_until([&] { return adoptions >= 9; }, 20000))
                << "retried every 100 ms";
            // A planned retry belongs to the generation in which it was planned. Raising the
            // number makes it outdated, as if the queue had been replaced.
            ++impl.queue_generation;
            const int seen = adoptions;
            // Any retry already armed expires before this later timer does.
            bool fired = false;
            QTimer::singleShot(400, &context, [&fired] { fired = true; });
            // The wait runs the event loop, so a retry that was still valid would get its chance
            // to fire before the count is compared.
            ASSERT_TRUE(wait_until([&fired] { return fired; }, 20000));
            EXPECT_EQ(adoptions, seen) << "a retry planned for the old queue is dropped";
            EXPECT_EQ(child_states(*h.store.transfer_queue_record(queue_id)),
                QList<RelayTransferState> { RelayTransferState::paused });
        }
        // The hook captures locals of this iteration by reference and has to be replaced before
        // they go out of scope.
        impl.on_relay_queue_changed = [](const DesktopTransferQueueRecord &) {};
    }
}

// A queue row moved to the id of its server transfer is stored under exactly one of the two ids
// right after the move, whether the write went through or failed part way.
TEST_F(AgentRelayPersistedUpdatesTest, AMovedQueueRowIsNeverStoredUnderBothIds)
{
    auto &impl = h.impl();
    const QString old_id = QStringLiteral("relay:legacy-1");
    // This gives relay:send:srv-1. The trigger texts below spell out both ids, so they have to be
    // changed together with these two.
    const QString new_id
        = desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, QStringLiteral("srv-1"));
    // Lists the stored ids. Joined with a blank, a row held under both ids would show as two words
    // and fail the comparison.
    const auto stored_ids = [this] {
        QStringList ids;
        for (const auto &row : h.store.transfer_queue_records())
            ids.append(row.queue_id);
        return ids;
    };
    struct Case
    {
        const char *name;
        // Binding the row to the server id, or saving it with that id for the queue to re-key.
        bool bind;
        const char *fault;
    };
    // In the pinned case the new row can be inserted but the old one cannot be deleted, so the
    // insert must be undone. In the refused cases the insert fails, so the old row must not be
    // deleted.
    const Case cases[] = {
        { "binding", true, nullptr },
        { "binding, old row pinned", true,
            "create trigger fault before delete on transfer_queue when old.queue_id = "
            "'relay:legacy-1' begin select raise(abort, 'pinned'); end" },
        { "binding, new row refused", true,
            "create trigger fault before insert on transfer_queue when new.queue_id = "
            "'relay:send:srv-1' begin select raise(abort, 'refused'); end" },
        { "re-key on save", false, nullptr },
        { "re-key on save, new row refused", false,
            "create trigger fault before insert on transfer_queue when new.queue_id = "
            "'relay:send:srv-1' begin select raise(abort, 'refused'); end" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger goes first: the one that pins the old row would otherwise refuse the delete
        // on the next line. Rows in memory are cleared separately with false, as the store is
        // already empty.
        ASSERT_TRUE(h.store.exec_sql(QStringLiteral("drop trigger if exists fault")));
        ASSERT_TRUE(h.store.exec_sql(QStringLiteral("delete from transfer_queue")));
        for (const QString &id : { old_id, new_id })
            impl.remove_relay_queue_record(id, false);
        const DesktopTransferQueueRecord legacy = relay_record(old_id);
        save(legacy);
        ASSERT_TRUE(impl.upsert_relay_queue_record(legacy, false, false));
        if (c.fault != nullptr) {
            ASSERT_TRUE(h.store.exec_sql(QString::fromLatin1(c.fault)));
        }

        bool written = false;
        if (c.bind) {
            DesktopTransferQueueRecord bound = legacy;
            QString error;
            // The record is changed by the call: it carries the new queue id after success and
            // keeps the old one after a failure. The error text is empty exactly when the call
            // succeeds.
            written = impl.persist_relay_queue_resume_binding(&bound, QStringLiteral("srv-1"), &error);
            EXPECT_EQ(written, error.isEmpty()) << error.toStdString();
            EXPECT_EQ(bound.queue_id, written ? new_id : old_id);
        } else {
            DesktopTransferQueueRecord resumed = legacy;
            resumed.resume_id = QStringLiteral("srv-1");
            // The insert reports success even when the store refuses the new row, so the expected
            // outcome is taken from the fault and then checked against the stored ids.
            ASSERT_TRUE(impl.upsert_relay_queue_record(resumed, true, false));
            written = c.fault == nullptr;
        }
        EXPECT_EQ(written, c.fault == nullptr);
        EXPECT_EQ(stored_ids().join(QLatin1Char(' ')).toStdString(),
            (written ? new_id : old_id).toStdString());
        // Memory is compared for the binding only: on a plain save it accepts the row whether or
        // not the store did.
        if (c.bind) {
            // Memory follows the store.
            EXPECT_EQ(impl.relay_queue_record_by_id(old_id) != nullptr, !written);
            EXPECT_EQ(impl.relay_queue_record_by_id(new_id) != nullptr, written);
        }
    }
    // A trigger is part of the database and not of a statement, so the one from the last case has
    // to be dropped explicitly.
    ASSERT_TRUE(h.store.exec_sql(QStringLiteral("drop trigger if exists fault")));
}

} // namespace agent_relay_persisted_updates_test
