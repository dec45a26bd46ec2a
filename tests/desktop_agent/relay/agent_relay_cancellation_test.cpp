// Cancellation of relay queue records and the clear of failed bundles, against the devservice
// over real sockets.

#include "agent_relay_devservice_session.h"
#include "agent_relay_runtime_harness.h"

#include "crypto_hash/digest.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QUuid>

#include <gtest/gtest.h>

namespace agent_relay_cancellation_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::InertRelayTransport;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using QueueState = DesktopTransferQueueState;
using Direction = DesktopTransferQueueDirection;

// Tests count requests to this path to see how many reservations went back to the service: 1 for a
// cancelled send, 2 after the four launch rows, 0 while a record's end could not be saved.
const QString kReleasePath = QStringLiteral("/api/v1/release-fp-auth-code");
// Both messages are compared word for word with the text saved in the row, so a change of wording
// in the runtime has to be made here too.
const QString kCancelPending = QStringLiteral("Zazuv bundle cancellation is pending.");
const QString kStagingPending = QStringLiteral("Zazuv bundle staging cleanup is pending.");

// Gives reservations, bundles and children ids of their own, so several records in one test do not
// collide at the shared devservice.
QString new_id()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Returns the raw 32-byte digest, not hex. The create request carries the locator and the
// capabilities in this form, while the values themselves stay on the client.
QByteArray sha(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// One call of a cleanup hook. The lists of these keep call order, which lets a test say which
// cancel handed over what.
struct Handed
{
    QList<QString> items;
    QString reason;
};

// Runs the relay runtime against a real devservice, with inert transports in place of data
// transfer. A test saves records through single() or bundle(), calls a cancel, clear or launch on
// the runtime, then compares three views: the database row from stored(), the record the runtime
// holds in memory, and what reached the cleanup hooks or the service.
class AgentRelayCancellationTest : public ::testing::Test
{
public:
    // The order matters: the account needs a started host, the session needs the account's cookie,
    // and the runtime is given pointers to the resolver and session client that connecting
    // creates.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());
        // reserve() asks for a reservation under this same id, 7, so the two have to change
        // together.
        host.service().set_file_passes(
            QString(), R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000"}])");

        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &session_secrets, &network, cookie, config, resolver, session_client));

        // The runtime gets plain pointers to members of the fixture and owns none of them. A test
        // may swap one for a while, as the launch table does with the secure store, but must put
        // it back.
        auto &impl = h.impl();
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.secure_store = &secrets;
        impl.worker_pool = &pool;
        impl.timer_context = &context;
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        // The one-minute retry outlasts a normal test run, so repeated releases do not blur the
        // exact request counts taken on kReleasePath.
        impl.dero_zaru_release_poll_ms = 0;
        impl.dero_zaru_release_retry_ms = 60'000;
        // The hooks only record what they are given. Secrets stay in the store and no file is
        // touched, so the tests prove the handover and its reason, not the deletion.
        impl.clean_up_secrets = [this](QList<QString> items, const QString &reason) {
            secrets_handed.append({items, reason});
        };
        impl.clean_up_files = [this](QList<QString> items, const QString &reason) {
            files_handed.append({items, reason});
        };
        // The transports are kept so a test can flip their quiescent flag and make a direction
        // look busy or wound down.
        send_transport = install(Direction::send);
        receive_transport = install(Direction::receive);
    }

    // The context object is declared after the pool and so destroyed before it. Stopping the pool
    // here ends its workers while the context and everything else they may use still exist.
    void TearDown() override { pool.stop(5000); }

    std::shared_ptr<InertRelayTransport> install(Direction direction)
    {
        // The client has to be installed before the transport is read from the runtime. The static
        // cast checks nothing, so it holds only while the harness installs an InertRelayTransport.
        h.install_client(direction);
        return std::static_pointer_cast<InertRelayTransport>(h.impl().runtime_for(direction).transport);
    }

    // Makes the reservation over HTTP, because a later release is answered by the same service and
    // has to find it there. The id is chosen on this side and returned even if the request fails;
    // the failure shows through the expectation.
    QString reserve()
    {
        const QString reservation = new_id();
        relay::RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        relay::RelayHttpClient client(c);
        const auto result = client.create_dero_zaru_authorization({100, QString(), QStringLiteral("7"), reservation});
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return reservation;
    }

    // A single transfer with its Dero Zaru, its secret and, for a receive, its partial file.
    DesktopTransferQueueRecord single(const QString &queue_id, Direction direction)
    {
        // The record starts out running, so it counts as open and a cancel has something to end.
        DesktopTransferQueueRecord record;
        record.queue_id = queue_id;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction;
        record.state = QueueState::running;
        record.workspace_id = QStringLiteral("private");
        record.transfer_id = QStringLiteral("t-") + queue_id;
        record.secret_ref = QStringLiteral("vf_relay_download_link:") + queue_id;
        // Only a send carries a reservation. A receive gets an empty id and the flag off, which is
        // why cancelling one of each leads to a single release. The second secret is named only
        // inside the payload, so a cancel has to look there as well as at secret_ref.
        QJsonObject payload{{QStringLiteral("use_dero_zaru"), direction == Direction::send},
            {QStringLiteral("dero_zaru_reservation_id"), direction == Direction::send ? reserve() : QString()},
            {QStringLiteral("single_link_secret_ref"), QStringLiteral("vf_relay_single_link:") + queue_id}};
        if (direction == Direction::receive) {
            const QString output = h.dir.filePath(QStringLiteral("out.bin"));
            payload.insert(QStringLiteral("output_path"), output);
            // The path comes from the shared helper, with the queue id as part of its input. No
            // file is created; the tests compare only the path handed over.
            payload.insert(QStringLiteral("partial_path"), relay::relay_partial_download_path(output, queue_id, QString()));
        }
        record.payload_json = compact_json(payload);
        // EXPECT is used in the helpers that return a value, since an ASSERT can stand only in a
        // function returning void.
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
        return record;
    }

    // A bundle whose sealed local state holds its job key; a send is registered with the
    // service under the cancel capability that key derives.
    DesktopTransferQueueRecord bundle(const QString &queue_id, Direction direction, QueueState state,
        bool register_with_service = true)
    {
        // Both capabilities are derived from this one key. The service learns only their hashes,
        // and the key is sealed into the local state below, so cancelling at the service later
        // depends on being able to open that state.
        const QByteArray job_key = relay::relay_bundle_generate_job_key();
        relay::RelayBundleSafeState safe_state;
        safe_state.bundle_id = new_id();
        safe_state.workspace_id = QStringLiteral("private");
        safe_state.direction
            = direction == Direction::send ? relay::RelayTransferDirection::send : relay::RelayTransferDirection::receive;
        relay::CreateRelayBundleRequest request;
        request.bundle_id = safe_state.bundle_id;
        request.workspace_id = safe_state.workspace_id;
        request.locator_hash = sha(relay::relay_bundle_generate_locator().toUtf8());
        request.manifest_ciphertext = QByteArray(64, 'm');
        request.finalize_capability_hash = sha(relay::relay_bundle_finalize_capability(job_key));
        request.cancel_capability_hash = sha(relay::relay_bundle_cancel_capability(job_key));
        // Two children of 100 and 250 bytes, each 10 bytes in. The partial progress is what makes
        // a forced completion visible: 10 must become 100 and 250.
        for (const qint64 size : {100, 250}) {
            relay::RelayBundleChildSafeState child;
            // Taken before the append, so the list size gives ordinals 0 and 1.
            child.ordinal = static_cast<qint32>(safe_state.children.size());
            child.child_id = new_id();
            child.size = size;
            child.bytes_transferred = 10;
            child.state = relay::RelayTransferState::transferring;
            safe_state.children.append(child);
            safe_state.total_size += size;
            request.children.append({child.ordinal, child.child_id, size, sha("u"), sha("r")});
        }
        // 350 after the loop. The request has to repeat the total and the children of the safe
        // state, since both describe the same bundle.
        request.total_size = safe_state.total_size;
        // Stays empty for a receive, which also turns use_dero_zaru off in the payload below.
        QString reservation;
        if (direction == Direction::send) {
            reservation = reserve();
            request.dero_zaru_reservation_id = reservation;
        }
        // With register_with_service false the reservation is still made but the service never
        // hears of the bundle, which lets a test have a cancel that cannot be confirmed.
        if (direction == Direction::send && register_with_service) {
            relay::RelayClientConfig c;
            c.relay_http_base_url = host.base_url();
            c.session_cookie = cookie;
            relay::RelayHttpClient client(c);
            const auto created = client.create_bundle(request);
            EXPECT_TRUE(created.ok) << created.error.toStdString();
        }
        // Lets a test complete the bundle at the service when it knows only the queue id.
        bundle_ids.insert(queue_id, safe_state.bundle_id);

        DesktopTransferQueueRecord record;
        record.queue_id = queue_id;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction;
        record.state = state;
        record.workspace_id = QStringLiteral("private");
        // The bundle id doubles as the transfer id, and the tests build the cancel path from it.
        record.transfer_id = safe_state.bundle_id;
        record.secret_ref = QStringLiteral("vf_relay_bundle:") + queue_id;
        // The safe state is written openly into the payload. The job key is not part of it and
        // goes only into the sealed local state.
        record.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
            {QStringLiteral("use_dero_zaru"), !reservation.isEmpty()},
            {QStringLiteral("dero_zaru_reservation_id"), reservation},
            {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe_state)}});
        const QByteArray key = relay::relay_bundle_generate_local_state_key();
        // Sealing changes the record, so it has to come before the save. Recovery then needs three
        // parts together: the ciphertext in the payload, the local state key in the secure store,
        // and secret_ref in the row to find that key.
        EXPECT_TRUE(store_bundle_local_state(&record, key,
            QJsonObject{{QStringLiteral("job_key"), relay::relay_base64url_encode(job_key)}}));
        secrets.put(record.secret_ref, bundle_local_state_key_text(key));
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
        return record;
    }

    // Reads the database, not the runtime's memory, so it shows what would survive a restart. A
    // missing row fails the expectation and yields a default record, and the test goes on.
    [[nodiscard]] DesktopTransferQueueRecord stored(const QString &queue_id)
    {
        QString error;
        const auto row = h.store.transfer_queue_record(queue_id, &error);
        EXPECT_TRUE(row.has_value()) << error.toStdString();
        return row.value_or(DesktopTransferQueueRecord());
    }

    // Waits instead of looking once, because the release finishes after the cancel has returned.
    // Counts on kReleasePath are steady only after this has succeeded.
    [[nodiscard]] bool released(const DesktopTransferQueueRecord &record)
    {
        const QString reservation = dero_zaru_reservation_id(record);
        return wait_until([&] { return h.impl().released_dero_zaru_reservations.contains(reservation); });
    }

    // Counts since the host started. Each test builds its own fixture and so begins at zero.
    [[nodiscard]] qsizetype requests(const QString &path) { return host.service().requests_to(path).size(); }

    // Declared first and therefore destroyed last, after the clients and the runtime that talk to
    // it.
    vorlen::devservice::DevServiceHost host;
    QString cookie;
    RelayRuntimeHarness h;
    DesktopConfig config;
    std::unique_ptr<DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore session_secrets;
    // Kept apart from the session's store, so a fault injected here hits only the bundle and
    // transfer secrets and leaves the signed-in session working.
    vorlen::test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    std::unique_ptr<DesktopSessionClient> session_client;
    AgentIpcBlockingWorkerPool pool;
    QObject context;
    std::shared_ptr<InertRelayTransport> send_transport;
    std::shared_ptr<InertRelayTransport> receive_transport;
    QList<Handed> secrets_handed;
    QList<Handed> files_handed;
    QHash<QString, QString> bundle_ids;
};

// With both transports quiet a cancel can give up everything at once: the reservation, the secrets
// and, for the receive, the partial file.
TEST_F(AgentRelayCancellationTest, QuiescentSinglesGiveUpTheirPassSecretsAndPartial)
{
    auto &impl = h.impl();
    const auto send = single(QStringLiteral("s1"), Direction::send);
    const auto receive = single(QStringLiteral("r1"), Direction::receive);

    const qint64 reductions = impl.relay_state_generation;
    // The blanks around the id are deliberate: the request is trimmed before the lookup.
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral(" s1 ")));
    EXPECT_EQ(impl.relay_state_generation, reductions + 1) << "the state is reduced once the record ended";
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("r1")));
    for (const QString &queue_id : {QStringLiteral("s1"), QStringLiteral("r1")}) {
        const auto row = stored(queue_id);
        EXPECT_EQ(row.state, QueueState::cancelled);
        // Stamped by the runtime's clock, not the system's.
        EXPECT_EQ(row.completed_at, h.clock->wall.load());
        // The memory copy is checked next to the row, since a cancel has to change both.
        EXPECT_EQ(impl.relay_queue_record_by_id(queue_id)->state, QueueState::cancelled);
    }
    EXPECT_TRUE(released(send));
    // One release for two cancels, because only the send had a reservation. The wait above makes
    // the count meaningful.
    EXPECT_EQ(requests(kReleasePath), 1);

    // One handover for each cancel, in call order, so index 0 belongs to s1. Its list starts with
    // the record's own secret_ref, followed by the one named in the payload.
    ASSERT_EQ(secrets_handed.size(), 2);
    EXPECT_EQ(secrets_handed[0].items,
        (QList<QString>{QStringLiteral("vf_relay_download_link:s1"), QStringLiteral("vf_relay_single_link:s1")}));
    EXPECT_EQ(secrets_handed[0].reason, QStringLiteral("relay-queue-cancel-cleanup"));
    // Only the receive has a partial path, so the send adds no entry here.
    ASSERT_EQ(files_handed.size(), 1);
    EXPECT_EQ(files_handed[0].items,
        QList<QString>{json_object_from_compact(receive.payload_json).value(QStringLiteral("partial_path")).toString()});
    EXPECT_EQ(files_handed[0].reason, QStringLiteral("relay-queue-cancel-artifact-cleanup"));

    // Already ended: true with nothing done again.
    EXPECT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("s1")));
    // Still two handovers: repeating a cancel must not queue the same secrets twice.
    EXPECT_EQ(secrets_handed.size(), 2);
}

// A transport that has not gone quiet may still be using the partial file, so the file is not
// handed over. The row still ends cancelled, and the secrets and the reservation do not wait.
TEST_F(AgentRelayCancellationTest, ABusySingleKeepsItsPartialButReleasesItsPassAndSecrets)
{
    auto &impl = h.impl();
    receive_transport->quiescent = false;
    send_transport->quiescent = false;
    const auto send = single(QStringLiteral("s1"), Direction::send);
    (void)single(QStringLiteral("r1"), Direction::receive);
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("r1")));
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("s1")));
    EXPECT_EQ(stored(QStringLiteral("r1")).state, QueueState::cancelled);
    EXPECT_TRUE(files_handed.isEmpty());
    EXPECT_EQ(secrets_handed.size(), 2);
    EXPECT_TRUE(released(send));
}

// Covers the meaning of the return value: false when the id finds nothing or the end cannot be
// saved, true when the record was ended or another call is already ending it.
TEST_F(AgentRelayCancellationTest, RequestsThatNameNoOpenRecord)
{
    auto &impl = h.impl();
    EXPECT_FALSE(impl.cancel_relay_queue_record(QStringLiteral("nothing")));
    // Trimming leaves an empty id, which is refused just like an unknown one.
    EXPECT_FALSE(impl.cancel_relay_queue_record(QStringLiteral("  ")));

    // The resume key reaches the record; a failed row is cancelled like any other.
    auto record = single(QStringLiteral("q-resume"), Direction::receive);
    record.state = QueueState::failed;
    record.resume_id = QStringLiteral("srv-9");
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    // The request key combines product, direction and resume id. The checks below use the queue id
    // this lookup returns, so they do not depend on the id the record was created with.
    const QString resumed = impl.relay_queue_id_for_request(QStringLiteral("relay:receive:srv-9"));
    ASSERT_FALSE(resumed.isEmpty());
    ASSERT_EQ(impl.relay_queue_record_by_id(resumed)->resume_id, QStringLiteral("srv-9"));
    EXPECT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("relay:receive:srv-9")));
    EXPECT_EQ(impl.relay_queue_record_by_id(resumed)->state, QueueState::cancelled);
    EXPECT_EQ(stored(resumed).state, QueueState::cancelled);

    // A nested request while the cancellation runs is answered at once.
    (void)single(QStringLiteral("q-nested"), Direction::receive);
    // Puts the test in the place of an outer cancel that is still running. The inner call returns
    // true but leaves the row running, because ending it is the outer call's work.
    impl.cancelling_queue_ids.insert(QStringLiteral("q-nested"));
    EXPECT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("q-nested")));
    EXPECT_EQ(stored(QStringLiteral("q-nested")).state, QueueState::running);
    impl.cancelling_queue_ids.clear();

    // A cloud send parent ends cancelled and owes its revocation; without a secure store or
    // coordinator the attempt waits for a later run.
    auto cloud = single(QStringLiteral("q-cloud"), Direction::send);
    // Replaces the whole payload, so the reservation and the link secret that single() put there
    // are no longer named by the record.
    cloud.payload_json = compact_json(QJsonObject{{QStringLiteral("cloud_parent_draft"), true}});
    ASSERT_TRUE(impl.upsert_relay_queue_record(cloud, true, false));
    EXPECT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("q-cloud")));
    EXPECT_EQ(stored(QStringLiteral("q-cloud")).state, QueueState::cancelled);
    // The pending flag is read from the saved row, because the owed revocation has to be
    // remembered beyond this run.
    EXPECT_TRUE(json_object_from_compact(stored(QStringLiteral("q-cloud")).payload_json)
                    .value(QStringLiteral("cloud_revoke_pending")).toBool());
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("q-cloud"))->state, QueueState::cancelled);
    // The state database closed: nothing is saved and the cancel reports it.
    auto closed = single(QStringLiteral("q-cloud-2"), Direction::send);
    closed.payload_json = cloud.payload_json;
    ASSERT_TRUE(impl.upsert_relay_queue_record(closed, true, false));
    // Only the save is made impossible; the record itself is as valid as the one above.
    h.session.state_store_open = false;
    EXPECT_FALSE(impl.cancel_relay_queue_record(QStringLiteral("q-cloud-2")));
    h.session.state_store_open = true;
    // A failed save must leave the row as it was. Had the cancel reported success, the transfer
    // would come back as running later although the user was told it had ended.
    EXPECT_EQ(stored(QStringLiteral("q-cloud-2")).state, QueueState::running);
}

// Children that still run have to stop before the service is asked, so this cancel only records
// the intent and leaves the rest to a later pass.
TEST_F(AgentRelayCancellationTest, ABundleSendWithRunningChildrenStaysPending)
{
    auto &impl = h.impl();
    send_transport->quiescent = false;
    const auto record = bundle(QStringLiteral("b1"), Direction::send, QueueState::running);
    // Maps a child's runtime id to its parent queue id and child id. With the transport busy, both
    // children count as not yet wound down.
    impl.bundle_child_runtimes.insert(QStringLiteral("child-run-1"), {QStringLiteral("b1"), QStringLiteral("c1")});
    impl.bundle_child_runtimes.insert(QStringLiteral("child-run-2"), {QStringLiteral("b1"), QStringLiteral("c2")});
    // Stopped first, so that finding it active later proves the cancel itself armed it.
    impl.schedule_timer.stop();

    const qint64 reductions = impl.relay_state_generation;
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("b1")));
    EXPECT_EQ(impl.relay_state_generation, reductions + 1);
    const auto row = stored(QStringLiteral("b1"));
    EXPECT_EQ(row.state, QueueState::retrying);
    EXPECT_EQ(row.safe_error_message, kCancelPending);
    // The retry is due 5 after the runtime's clock, not the system's, so the expected value is
    // exact.
    EXPECT_EQ(row.next_attempt_at, h.clock->wall.load() + 5);
    const QJsonObject payload = json_object_from_compact(row.payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("bundle_cancel_pending")).toBool());
    const auto safe_state = relay::relay_bundle_safe_state_from_json(payload.value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe_state.has_value());
    // Locally the children are cancelled at once, even though the bundle as a whole still waits
    // for the service.
    for (const auto &child : safe_state->children)
        EXPECT_EQ(child.state, relay::RelayTransferState::cancelled);
    EXPECT_TRUE(impl.schedule_timer.isActive());
    // Both children are now tracked as winding down. A later attempt can proceed only when these
    // have gone quiet.
    EXPECT_EQ(impl.retiring_runtime_ids_by_queue.value(QStringLiteral("b1")).size(), 2);
    // No cancel request may leave while the children are still running.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(record.transfer_id)).isEmpty());
    // The guard is dropped even though the work is unfinished; an id left in it would make later
    // cancels return at once without doing anything.
    EXPECT_TRUE(impl.cancelling_queue_ids.isEmpty());
    // The secret stays, since the later request needs the capability that comes from the sealed
    // job key.
    EXPECT_TRUE(secrets_handed.isEmpty());
}

TEST_F(AgentRelayCancellationTest, ABundleTheServiceAlreadyCompletedEndsCompletedWithEveryByte)
{
    auto &impl = h.impl();
    const auto record = bundle(QStringLiteral("b1"), Direction::send, QueueState::running);
    // Completes the bundle behind the runtime's back, so the runtime learns the outcome only from
    // the answer to its cancel.
    ASSERT_TRUE(host.service().complete_relay_bundle(bundle_ids.value(QStringLiteral("b1"))));

    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("b1")));
    const auto row = stored(QStringLiteral("b1"));
    // The service's answer wins over the user's request: a bundle that was fully delivered must
    // not be shown as cancelled.
    EXPECT_EQ(row.state, QueueState::completed);
    const auto safe_state = relay::relay_bundle_safe_state_from_json(
        json_object_from_compact(row.payload_json).value(QStringLiteral("bundle_safe_state")).toObject());
    ASSERT_TRUE(safe_state.has_value());
    for (const auto &child : safe_state->children) {
        EXPECT_EQ(child.state, relay::RelayTransferState::completed);
        // The progress is raised from 10 to the full 100 and 250, because the local counters
        // stopped before the service reported completion.
        EXPECT_EQ(child.bytes_transferred, child.size);
    }
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("b1"))->state, QueueState::completed);
    EXPECT_TRUE(released(record));
    ASSERT_EQ(secrets_handed.size(), 1);
    EXPECT_EQ(secrets_handed[0].items.front(), record.secret_ref);
    // The completed row no longer names the secret it handed over, so nothing holds it back.
    EXPECT_TRUE(row.secret_ref.isEmpty());
    EXPECT_TRUE(impl.relay_queue_record_by_id(QStringLiteral("b1"))->secret_ref.isEmpty());
    // Without its key the sealed state cannot be opened any more, so it leaves the row together
    // with the reference.
    EXPECT_FALSE(json_object_from_compact(row.payload_json).contains(QStringLiteral("bundle_local_state_ciphertext")));
}

TEST_F(AgentRelayCancellationTest, ABundleSendTheServiceCancelsEndsCancelled)
{
    auto &impl = h.impl();
    const auto record = bundle(QStringLiteral("b1"), Direction::send, QueueState::running);
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("b1")));
    EXPECT_EQ(stored(QStringLiteral("b1")).state, QueueState::cancelled);
    // Exactly one request: a confirmed cancel is not sent again.
    EXPECT_EQ(host.service().requests_to(QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(record.transfer_id)).size(), 1);

    // A bundle the service does not know stays pending for the clear's retries.
    const auto unknown = bundle(QStringLiteral("b2"), Direction::send, QueueState::running, false);
    // True means the cancel was accepted, not that the bundle has ended. The row below is still
    // retrying.
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("b2")));
    const auto row = stored(QStringLiteral("b2"));
    EXPECT_EQ(row.state, QueueState::retrying);
    EXPECT_EQ(row.safe_error_message, kCancelPending);
    EXPECT_TRUE(impl.schedule_timer.isActive());
}

// A clear goes further than a cancel: once it is confirmed, the record is gone instead of being
// kept as ended.
TEST_F(AgentRelayCancellationTest, AFinishedClearRemovesTheRowQueuesItsSecretAndReleasesThePass)
{
    auto &impl = h.impl();
    const auto record = bundle(QStringLiteral("b1"), Direction::send, QueueState::failed);
    EXPECT_FALSE(impl.clear_failed_bundle_queue_record(QStringLiteral("  ")));
    EXPECT_FALSE(impl.clear_failed_bundle_queue_record(QStringLiteral("nobody")));

    ASSERT_TRUE(impl.clear_failed_bundle_queue_record(QStringLiteral("b1")));
    QString error;
    // Removal has to reach the database, the runtime's memory and the listener that is told about
    // removed rows, which the next checks take in turn.
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("b1"), &error).has_value());
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("b1")), nullptr);
    EXPECT_TRUE(h.removed.contains(QStringLiteral("b1")));
    // The handover is searched for by reason and items, so its position among other calls does not
    // matter.
    bool confirmed = false;
    for (const Handed &handed : secrets_handed)
        confirmed = confirmed || (handed.reason == QStringLiteral("relay-bundle-clear-confirmed")
                                     && handed.items == QList<QString>{record.secret_ref});
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(released(record));
    // A finished clear must leave the guard, or the id would stay blocked for a later attempt.
    EXPECT_TRUE(impl.bundle_clears_in_progress.isEmpty());

    // Not failed: nothing to clear.
    (void)bundle(QStringLiteral("b2"), Direction::send, QueueState::running);
    // A running bundle has to be cancelled first; the clear refuses it and reports false.
    EXPECT_FALSE(impl.clear_failed_bundle_queue_record(QStringLiteral("b2")));
}

TEST_F(AgentRelayCancellationTest, AReceiveWhoseStagingCannotBeRemovedStaysPending)
{
    auto &impl = h.impl();
    (void)bundle(QStringLiteral("b1"), Direction::receive, QueueState::running);
    // Accepted although unfinished, as with a send: the result is true and the row stays to be
    // retried.
    ASSERT_TRUE(impl.cancel_relay_queue_record(QStringLiteral("b1")));
    const auto row = stored(QStringLiteral("b1"));
    EXPECT_EQ(row.state, QueueState::retrying);
    EXPECT_EQ(row.safe_error_message, kStagingPending);
    const QJsonObject payload = json_object_from_compact(row.payload_json);
    EXPECT_TRUE(payload.value(QStringLiteral("bundle_clear_pending")).toBool());
    // The receive is left with local cleanup only, so the clear flag is set and no cancel at the
    // service is marked as owed.
    EXPECT_FALSE(payload.contains(QStringLiteral("bundle_cancel_pending")));
    EXPECT_NE(impl.relay_queue_record_by_id(QStringLiteral("b1")), nullptr);

    // A failed receive bundle cleared: the same pending clear.
    (void)bundle(QStringLiteral("b2"), Direction::receive, QueueState::failed);
    // A clear of a failed receive ends in the same pending state as a cancel of a running one, so
    // both are picked up by the same retry.
    ASSERT_TRUE(impl.clear_failed_bundle_queue_record(QStringLiteral("b2")));
    EXPECT_EQ(stored(QStringLiteral("b2")).safe_error_message, kStagingPending);
    EXPECT_FALSE(json_object_from_compact(stored(QStringLiteral("b2")).payload_json).contains(QStringLiteral("bundle_cancel_pending")));
}

// Each row breaks one thing that a pending clear depends on. The attempt must fail with a message
// that names the cause, and must keep the record for another try.
TEST_F(AgentRelayCancellationTest, AClearThatCannotFinishSaysWhatIsPending)
{
    auto &impl = h.impl();
    // The damage is applied to the record or the store just before saving. An empty message means
    // the text comes from elsewhere and only has to be present.
    struct Row
    {
        const char *name;
        std::function<void(DesktopTransferQueueRecord &)> damage;
        QString message;
    };
    const Row rows[] = {
        {"no secret reference", [](DesktopTransferQueueRecord &r) { r.secret_ref.clear(); },
            QStringLiteral("Zazuv bundle recovery metadata is unavailable.")},
        {"a safe state of the other direction",
            [](DesktopTransferQueueRecord &r) { r.direction = Direction::receive; },
            QStringLiteral("Zazuv bundle recovery metadata is unavailable.")},
        {"a key that opens nothing",
            [this](DesktopTransferQueueRecord &r) {
                // Overwrites the right key with another well-formed one under the same reference.
                // Reading it succeeds, but the sealed state cannot be opened with it.
                secrets.put(r.secret_ref, bundle_local_state_key_text(relay::relay_bundle_generate_local_state_key()));
            },
            QStringLiteral("Zazuv bundle recovery metadata could not be verified.")},
        {"an unreadable secret",
            [this](DesktopTransferQueueRecord &) {
                // The store's own error text is expected to reach the row unchanged. The fault
                // stays active until clear_faults() at the end of the loop body.
                secrets.fail(vorlen::test::InMemorySecureStore::Operation::read, QStringLiteral("keyring locked"));
            },
            QStringLiteral("keyring locked")},
        {"a bundle the service does not know", [](DesktopTransferQueueRecord &) {}, QString()},
    };
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString queue_id = QStringLiteral("b%1").arg(index++);
        // None of the bundles is registered, so the last row needs no damage at all: its metadata
        // is whole and only the service's answer stops the clear.
        auto record = bundle(queue_id, Direction::send, QueueState::failed, false);
        QJsonObject payload = json_object_from_compact(record.payload_json);
        payload.insert(QStringLiteral("bundle_clear_pending"), true);
        record.payload_json = compact_json(payload);
        // Has to follow bundle(), which stores the valid key and fields that the damage replaces,
        // and has to precede the save so that the damaged record is what the retry finds.
        row.damage(record);
        ASSERT_TRUE(impl.persist_bundle_clear_record(record));
        EXPECT_FALSE(impl.retry_pending_bundle_clear(queue_id));
        const auto kept = stored(queue_id);
        EXPECT_EQ(kept.state, QueueState::retrying);
        EXPECT_TRUE(json_object_from_compact(kept.payload_json).value(QStringLiteral("bundle_clear_pending")).toBool());
        if (!row.message.isEmpty())
            EXPECT_EQ(kept.safe_error_message, row.message);
        else
            EXPECT_FALSE(kept.safe_error_message.isEmpty());
        // Each kind of failure gets the same delay of 5 on the runtime's clock.
        EXPECT_EQ(kept.next_attempt_at, h.clock->wall.load() + 5);
        EXPECT_NE(impl.relay_queue_record_by_id(queue_id), nullptr);
        // Without this the locked keyring would also fail the next row, which is meant to fail at
        // the service.
        secrets.clear_faults();
    }

    // A cloud parent, a record that is not a pending clear, or one another attempt holds is
    // never touched.
    auto cloud = bundle(QStringLiteral("cloud"), Direction::send, QueueState::retrying, false);
    // The clear flag is set on purpose, so the cloud flag is the only reason left to pass the
    // record over.
    cloud.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_clear_pending"), true}, {QStringLiteral("cloud_parent_draft"), true}});
    ASSERT_TRUE(impl.persist_bundle_clear_record(cloud));
    (void)bundle(QStringLiteral("plain"), Direction::send, QueueState::retrying, false);
    for (const QString &queue_id : {QStringLiteral("cloud"), QStringLiteral("plain"), QStringLiteral("none")}) {
        SCOPED_TRACE(queue_id.toStdString());
        // The last id has no row, and stored() would fail on it, so 0 marks that there is nothing
        // to compare.
        const qint64 before = queue_id == QLatin1String("none") ? 0 : stored(queue_id).updated_at;
        // Moves the clock so that a save would leave a different updated_at. Without the step an
        // unwanted write could go unnoticed.
        h.clock->wall += 1;
        EXPECT_FALSE(impl.retry_pending_bundle_clear(queue_id));
        if (before != 0) {
            EXPECT_EQ(stored(queue_id).updated_at, before);
        }
    }
    // b0 is still a pending clear from the table's first row, so the guard is what keeps this
    // attempt away from it.
    impl.bundle_clears_in_progress.insert(QStringLiteral("b0"));
    const qint64 held = stored(QStringLiteral("b0")).updated_at;
    h.clock->wall += 1;
    EXPECT_FALSE(impl.retry_pending_bundle_clear(QStringLiteral("b0")));
    EXPECT_EQ(stored(QStringLiteral("b0")).updated_at, held);
}

// Follows one clear through both phases: held back by a busy child, then finished by a retry after
// the child has gone quiet.
TEST_F(AgentRelayCancellationTest, StoppedChildrenHoldTheClearUntilTheirTransportsGoQuiet)
{
    auto &impl = h.impl();
    const auto record = bundle(QStringLiteral("b1"), Direction::send, QueueState::failed);
    send_transport->quiescent = false;
    impl.bundle_child_runtimes.insert(QStringLiteral("run-1"), {QStringLiteral("b1"), QStringLiteral("c1")});
    // Sets up the bookkeeping of a child that has been told to stop but has not wound down yet.
    impl.retired_transfer_ids.insert(QStringLiteral("run-1"));
    impl.retiring_runtime_ids_by_queue[QStringLiteral("b1")].insert(QStringLiteral("run-1"));

    ASSERT_TRUE(impl.clear_failed_bundle_queue_record(QStringLiteral("b1")));
    EXPECT_EQ(stored(QStringLiteral("b1")).state, QueueState::retrying);
    // As with a cancel, the service is not asked while a child is still busy.
    EXPECT_TRUE(host.service().requests_to(QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(record.transfer_id)).isEmpty());
    EXPECT_TRUE(impl.bundle_child_runtimes.contains(QStringLiteral("run-1")));

    // The only change between the two attempts, so the transport's quiet is what lets the second
    // one finish.
    send_transport->quiescent = true;
    EXPECT_TRUE(impl.retry_pending_bundle_clear(QStringLiteral("b1")));
    // The child's entries go only now. Had they been dropped in the first attempt, nothing would
    // have shown that the child was still busy.
    EXPECT_FALSE(impl.bundle_child_runtimes.contains(QStringLiteral("run-1")));
    EXPECT_FALSE(impl.retiring_runtime_ids_by_queue.contains(QStringLiteral("b1")));
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("b1")), nullptr);
}


// A bundle send whose cancel the service has not confirmed yet, as a cancel left it.
DesktopTransferQueueRecord cancel_pending(DesktopTransferQueueRecord record)
{
    // Works on its own copy and saves nothing, so the caller has to upsert the result for the
    // runtime to see it.
    QJsonObject payload = json_object_from_compact(record.payload_json);
    payload.insert(QStringLiteral("bundle_cancel_pending"), true);
    record.payload_json = compact_json(payload);
    record.state = QueueState::retrying;
    // Zero makes the retry due at once, whatever the clock shows.
    record.next_attempt_at = 0;
    return record;
}

// The scheduler's launch is also the path by which a pending cancel is tried again. It ends the
// record when the service gives a final answer and reschedules it otherwise.
TEST_F(AgentRelayCancellationTest, TheLaunchConfirmsAPendingBundleCancelOrRetriesIt)
{
    auto &impl = h.impl();
    const QString confirmed_reason = QStringLiteral("relay-bundle-cancel-confirmed");
    // An empty ends means the cancel cannot be confirmed and the row has to stay pending.
    struct Row
    {
        const char *name;
        bool registered;
        bool completed_at_service;
        bool secure_store;
        std::optional<QueueState> ends;
    };
    const Row rows[] = {
        {"cancelled by the service", true, false, true, QueueState::cancelled},
        {"completed before the cancel arrived", true, true, true, QueueState::completed},
        {"unknown to the service", false, false, true, std::nullopt},
        {"no secure store", true, false, false, std::nullopt},
    };
    int index = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString queue_id = QStringLiteral("c%1").arg(index++);
        const auto record = cancel_pending(bundle(queue_id, Direction::send, QueueState::retrying, row.registered));
        // bundle() has already saved the record without the pending flag, so this second save
        // replaces it.
        ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
        if (row.completed_at_service) {
            ASSERT_TRUE(host.service().complete_relay_bundle(bundle_ids.value(queue_id)));
        }
        // Without a store the job key cannot be reached, so no cancel can be proved to the
        // service. The store is put back right after the launch, before the next row needs it.
        impl.secure_store = row.secure_store ? &secrets : nullptr;
        // Cleared for each row, so index 0 and the size checks speak of this row alone.
        secrets_handed.clear();
        impl.schedule_timer.stop();
        // Advancing the clock gives each row its own time, so a completed_at or next attempt left
        // from an earlier save would not match.
        h.clock->wall += 10;

        // False even when the cancel is confirmed: the result tells whether a transfer was
        // started, and ending a record starts none.
        EXPECT_FALSE(impl.launch_queued_relay_transfer(queue_id));
        impl.secure_store = &secrets;
        const auto kept = stored(queue_id);
        const QJsonObject payload = json_object_from_compact(kept.payload_json);
        // The schedule timer is armed after both outcomes, confirmed or still pending.
        EXPECT_TRUE(impl.schedule_timer.isActive());
        EXPECT_TRUE(impl.bundle_cancels_in_progress.isEmpty());
        EXPECT_EQ(impl.relay_queue_record_by_id(queue_id)->state, kept.state);
        if (row.ends) {
            EXPECT_EQ(kept.state, *row.ends);
            EXPECT_EQ(kept.completed_at, h.clock->wall.load());
            EXPECT_FALSE(payload.contains(QStringLiteral("bundle_cancel_pending")));
            ASSERT_EQ(secrets_handed.size(), 1);
            EXPECT_EQ(secrets_handed[0].items, QList<QString>{record.secret_ref});
            EXPECT_EQ(secrets_handed[0].reason, confirmed_reason);
            // A completed row drops its secret reference, while a cancelled one keeps it. The
            // handover itself is the same for both.
            EXPECT_EQ(kept.secret_ref.isEmpty(), kept.state == QueueState::completed);
            EXPECT_TRUE(released(record));
        } else {
            EXPECT_EQ(kept.state, QueueState::retrying);
            EXPECT_EQ(kept.next_attempt_at, h.clock->wall.load() + 5);
            EXPECT_TRUE(payload.value(QStringLiteral("bundle_cancel_pending")).toBool());
            EXPECT_TRUE(secrets_handed.isEmpty());
            // The reservation stays held while the outcome is open, since the service may still
            // turn out to have completed the bundle.
            EXPECT_FALSE(impl.released_dero_zaru_reservations.contains(dero_zaru_reservation_id(record)));
        }
    }
    // Two of the four rows reach an end, so two releases in all. released() has already waited for
    // each of them.
    EXPECT_EQ(requests(kReleasePath), 2);
}

// Secret and reservation may be given up only after the end is saved. Otherwise the row would
// still say pending, with the key needed to repeat the cancel already gone.
TEST_F(AgentRelayCancellationTest, AConfirmedCancelThatCannotBeSavedKeepsItsSecretAndPass)
{
    auto &impl = h.impl();
    const auto record = cancel_pending(bundle(QStringLiteral("b1"), Direction::send, QueueState::retrying));
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    const QString cancel_path = QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(record.transfer_id);

    // Closed only around the launch: the request to the service still goes out, but its result
    // cannot be written.
    h.session.state_store_open = false;
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("b1")));
    h.session.state_store_open = true;
    // The cancel did reach the service, so what follows comes from the failed save and not from a
    // missing answer.
    EXPECT_EQ(host.service().requests_to(cancel_path).size(), 1);
    EXPECT_EQ(stored(QStringLiteral("b1")).state, QueueState::retrying);
    EXPECT_TRUE(secrets_handed.isEmpty());
    EXPECT_EQ(requests(kReleasePath), 0);

    // The service answers a repeated cancel alike, so the next attempt ends the record.
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("b1")));
    EXPECT_EQ(stored(QStringLiteral("b1")).state, QueueState::cancelled);
    ASSERT_EQ(secrets_handed.size(), 1);
    EXPECT_TRUE(released(record));
}

// Three reasons to leave a record alone: a child still winding down, another cancel in progress,
// and a clear that is not due yet.
TEST_F(AgentRelayCancellationTest, TheLaunchLeavesABundleWhoseWorkIsNotDueOrStillWindsDown)
{
    auto &impl = h.impl();
    const auto record = cancel_pending(bundle(QStringLiteral("b1"), Direction::send, QueueState::retrying));
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    const QString cancel_path = QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(record.transfer_id);
    // Together with the clock step below, this shows whether either launch wrote the row: a save
    // would carry a later time.
    const qint64 saved_at = stored(QStringLiteral("b1")).updated_at;
    h.clock->wall += 10;

    // A child stopped for a restart is still busy: nothing is asked, the follow-up pass is set.
    send_transport->quiescent = false;
    impl.retiring_runtime_ids_by_queue[QStringLiteral("b1")].insert(QStringLiteral("run-1"));
    // Stopped first, so its being active afterwards comes from the launch. This is the follow-up
    // timer, separate from the schedule timer the other tests watch.
    impl.schedule_follow_up_timer.stop();
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral(" b1 ")));
    EXPECT_TRUE(impl.schedule_follow_up_timer.isActive());
    // A nested launch while the cancel waits for the service leaves the record alone; the
    // guard holds the id exactly as the scheduler passed it.
    send_transport->quiescent = true;
    impl.bundle_cancels_in_progress.insert(QStringLiteral("b1"));
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("b1")));
    // The transport is quiet by now, so the entry could have been removed. That it remains shows
    // the guard is checked before any cleanup.
    EXPECT_TRUE(impl.retiring_runtime_ids_by_queue.contains(QStringLiteral("b1")));
    impl.bundle_cancels_in_progress.clear();
    EXPECT_TRUE(host.service().requests_to(cancel_path).isEmpty());
    EXPECT_EQ(stored(QStringLiteral("b1")).updated_at, saved_at);

    // A pending clear runs only once its next attempt is due.
    auto pending = bundle(QStringLiteral("b3"), Direction::send, QueueState::retrying);
    QJsonObject payload = json_object_from_compact(pending.payload_json);
    payload.insert(QStringLiteral("bundle_clear_pending"), true);
    // Both flags are set, and the record is removed at the end instead of being kept as cancelled,
    // so the clear takes precedence over the cancel.
    payload.insert(QStringLiteral("bundle_cancel_pending"), true);
    pending.payload_json = compact_json(payload);
    // Due 5 from now: the first launch comes too early and must neither ask the service nor drop
    // the record.
    pending.next_attempt_at = h.clock->wall.load() + 5;
    ASSERT_TRUE(impl.upsert_relay_queue_record(pending, true, false));
    const QString clear_path = QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(pending.transfer_id);
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("b3")));
    EXPECT_TRUE(host.service().requests_to(clear_path).isEmpty());
    EXPECT_NE(impl.relay_queue_record_by_id(QStringLiteral("b3")), nullptr);
    // Brings the clock exactly to next_attempt_at. The launch then runs the clear, so the due time
    // itself already counts as due.
    h.clock->wall += 5;
    // False again although the clear succeeded, because no transfer was started. The checks below
    // show its effect: one request, and the record gone from memory and database.
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("b3")));
    EXPECT_EQ(host.service().requests_to(clear_path).size(), 1);
    EXPECT_EQ(impl.relay_queue_record_by_id(QStringLiteral("b3")), nullptr);
    QString error;
    EXPECT_FALSE(h.store.transfer_queue_record(QStringLiteral("b3"), &error).has_value());
}

} // namespace agent_relay_cancellation_test
