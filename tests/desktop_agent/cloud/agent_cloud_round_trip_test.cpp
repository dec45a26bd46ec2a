// One cloud-backed file sent by the runtime on its own relay client: admitted through the
// coordinator on the devservice, laid out as a parent and a child row, launched by the
// runtime, and run by the router on the real cloud transport over real sockets.

#include "../relay/agent_relay_devservice_session.h"
#include "../relay/agent_relay_runtime_harness.h"

#include "desktop_agent/cloud/desktop_agent_cloud_relay_queue_adapter.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_checkpoints.h"
#include "desktop_agent/relay/cloud/desktop_agent_relay_cloud_placement.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "support/cloud_transport_harness.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <QFile>
#include <QNetworkAccessManager>

#include <gtest/gtest.h>

namespace agent_cloud_round_trip_test {

using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueProduct;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::desktop::agent_detail::compact_json;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vorlen::desktop_agent::CloudRelayQueueAdapter;
using vorlen::desktop_agent::CloudRelayQueueEnvelope;
using vorlen::native::CloudCheckpoint;
using vorlen::native::CloudCheckpointDirection;

// Copies a checkpoint into the form a queue row stores. Funding is a separate argument because it
// is not taken from the checkpoint: the send passes "free_account" and the download "recipient".
// Counters are cast to the envelope's signed 64-bit type.
CloudRelayQueueEnvelope envelope_of(const CloudCheckpoint &c, const QString &funding)
{
    CloudRelayQueueEnvelope e;
    e.checkpoint_version = c.checkpoint_version;
    e.transfer_id = c.transfer_id;
    e.file_id = c.file_id;
    e.owner_identity = c.owner_identity;
    e.funding = funding;
    e.secret_ref = c.secret_ref;
    e.source_identity = c.source_identity;
    e.partial_path = c.partial_path;
    e.output_path = c.output_path;
    e.logical_size = c.logical_size;
    e.generation = qint64(c.generation);
    e.attempt = qint64(c.attempt);
    e.frames_per_segment = qint64(c.frames_per_segment);
    e.file_ordinal = qint64(c.file_ordinal);
    e.next_committed_segment = qint64(c.next_committed_segment);
    e.server_availability_cursor = c.server_availability_cursor;
    e.commitment_chain = c.commitment_chain;
    e.direction = c.direction;
    e.api_origin = c.api_origin;
    e.edge_origin = c.edge_origin;
    return e;
}

// A relay runtime over its own state file and secure store, signed in on the cloud harness's
// devservice, with one admitted cloud file laid out as a parent and a child row.
struct RuntimeOnCloud
{
    // The secure store factory is process-wide state, so one RuntimeOnCloud should exist at a
    // time. The lambda holds its own shared pointer to the secrets, which gives the lanes the same
    // store the test reads.
    explicit RuntimeOnCloud(vorlen::test::CloudTransportHarness &cloud)
        : cloud(cloud)
    {
        vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory(
            [secrets = secrets](const QString &, int) { return std::static_pointer_cast<vorlen::desktop::SecureStore>(secrets); });
        // Fatal gtest assertions return from the function and cannot be used in a constructor, so
        // a failure here is recorded and construction goes on.
        EXPECT_TRUE(store.open());
        EXPECT_TRUE(vf::relay_test::connect_to_devservice(cloud.host, store, nullptr, &network, cloud.cookie, config,
                                                          resolver, session));
    }
    // Clears the process-wide factory so that a later test does not open this runtime's secrets.
    ~RuntimeOnCloud() { vorlen::desktop::agent_detail::set_cloud_lane_secure_store_factory({}); }

    ::testing::AssertionResult start(const vorlen::test::CloudTransportSend &send)
    {
        // The send must carry a checkpoint, because it is dereferenced without a check.
        first = *send.context.checkpoint;
        vorlen::desktop::agent_detail::AgentRelayRuntimeService::Dependencies dependencies;
        dependencies.secure_store = secrets.get();
        dependencies.endpoint_resolver = resolver.get();
        dependencies.session_client = session.get();
        dependencies.secure_store_timeout_ms = 5000;
        // The active account is the checkpoint's owner, so the runtime acts for the same identity
        // the secret is stored under.
        dependencies.active_account_id = [owner = first.owner_identity] { return owner; };
        dependencies.transfer_resources = cloud.resources;
        // Notes the references handed over for clean-up and deletes nothing, so the test can check
        // at the end that no cloud secret was among them.
        dependencies.clean_up_secrets = [this](QList<QString> refs, const QString &) { handed_over << refs; };
        h = std::make_unique<vf::relay_test::RelayRuntimeHarness>(std::move(dependencies));
        h->session.secure_store_service = QStringLiteral("vorlenfile-test");
        auto &impl = h->impl();

        initial = envelope_of(first, QStringLiteral("free_account"));
        vorlen::native::CloudCheckpointSecret secret;
        secret.version = first.checkpoint_version;
        secret.transfer_id = first.transfer_id;
        secret.file_id = first.file_id;
        secret.owner_identity = first.owner_identity;
        // The link and the job key go into the secure store, while the rows name them through
        // secret_ref.
        secret.link = send.admission.locator;
        secret.job_key = send.admission.job_key;
        QString error;
        // The secret is stored before any row refers to it, so the launch below can find it. The
        // callback merely accepts the checkpoint, because the rows are written by hand further
        // down.
        if (!CloudRelayQueueAdapter::persist_initial(*secrets, initial, secret,
                                                     [](const CloudCheckpoint &, QString *) { return true; }, &error))
            return ::testing::AssertionFailure() << error.toStdString();
        parent.queue_id = QStringLiteral("relay:cloud-parent:%1").arg(first.transfer_id);
        parent.product = DesktopTransferQueueProduct::relay;
        parent.direction = DesktopTransferQueueDirection::send;
        // The parent is running and the child queued: the child is what gets launched, and the
        // parent's state later decides how long the cloud context is kept.
        parent.state = DesktopTransferQueueState::running;
        parent.workspace_id = QStringLiteral("private_workspace");
        parent.transfer_id = first.transfer_id;
        parent.batch_id = first.transfer_id;
        parent.payload_json = compact_json(QJsonObject{{QStringLiteral("cloud_parent_draft"), true}});
        QJsonObject payload = CloudRelayQueueAdapter::public_payload(initial);
        // Ties the child to its parent, which carries the same value as its transfer_id. Both rows
        // also share it as batch_id.
        payload.insert(QStringLiteral("cloud_parent_transfer_id"), first.transfer_id);
        payload.insert(QStringLiteral("file"), vorlen::desktop::relay::relay_file_snapshot_to_json(send.file));
        payload.insert(QStringLiteral("workspace_id"), QStringLiteral("private_workspace"));
        child.queue_id = QStringLiteral("relay:cloud:%1:0").arg(first.transfer_id);
        child.product = DesktopTransferQueueProduct::relay;
        child.direction = DesktopTransferQueueDirection::send;
        // The child gets no transfer_id here. The launch assigns one, which the tests read back
        // from the record to find the running transfer.
        child.state = DesktopTransferQueueState::queued;
        child.workspace_id = QStringLiteral("private_workspace");
        child.batch_id = first.transfer_id;
        child.secret_ref = first.secret_ref;
        child.payload_json = compact_json(payload);
        if (!impl.upsert_relay_queue_record(parent, true, false) || !impl.upsert_relay_queue_record(child, true, false))
            return ::testing::AssertionFailure() << "rows not saved";
        // The launch reports failure as a plain false, so the reason is taken from the error
        // message saved in the child's record.
        if (!impl.launch_queued_relay_transfer(child.queue_id))
            return ::testing::AssertionFailure() << impl.relay_queue_record_by_id(child.queue_id)->safe_error_message.toStdString();
        return ::testing::AssertionSuccess();
    }

    // Held by reference, so the cloud harness has to be created before the runtime and outlive it.
    vorlen::test::CloudTransportHarness &cloud;
    std::shared_ptr<vorlen::test::InMemorySecureStore> secrets = std::make_shared<vorlen::test::InMemorySecureStore>();
    // Declared before the store, whose initializer takes its database path from this directory.
    QTemporaryDir dir;
    vorlen::desktop::SqliteDesktopStateStore store{dir.filePath(QStringLiteral("config.sqlite3"))};
    QNetworkAccessManager network;
    vorlen::desktop::DesktopConfig config;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> session;
    // The runtime borrows raw pointers to the secrets, the resolver and the session. Members are
    // destroyed in reverse order, so declaring it after them takes it down while they still exist.
    std::unique_ptr<vf::relay_test::RelayRuntimeHarness> h;
    QStringList handed_over;
    CloudCheckpoint first;
    CloudRelayQueueEnvelope initial;
    DesktopTransferQueueRecord parent;
    DesktopTransferQueueRecord child;
};

TEST(AgentCloudRoundTrip, TheRuntimeSendsACloudFileThroughItsRouterAndKeepsEachCheckpoint)
{
    vorlen::test::CloudTransportHarness cloud;
    ASSERT_TRUE(cloud.ready());
    QString error;
    // Three full MiB and a tail of 4096 bytes, 3149824 bytes in all, round up to 4 segments of 1
    // MiB. Both the row and the service are checked for that number, so a short last segment is
    // covered too.
    constexpr qint64 kSize = 3 * 1048576 + 4096;
    auto send = cloud.make_send(kSize, 1, false, &error);
    ASSERT_TRUE(send.has_value()) << error.toStdString();
    ASSERT_TRUE(send->context.checkpoint.has_value());
    const CloudCheckpoint first = *send->context.checkpoint;

    RuntimeOnCloud runtime(cloud);
    ASSERT_TRUE(runtime.start(*send));
    auto &h = *runtime.h;
    auto &impl = h.impl();
    auto &secrets = runtime.secrets;
    const auto &parent = runtime.parent;
    const auto &child = runtime.child;
    const auto &initial = runtime.initial;
    const auto &handed_over = runtime.handed_over;
    (void)initial;
    // The launch has to register the context under the secret reference, the key by which the
    // router picks the cloud backend.
    ASSERT_TRUE(impl.cloud_contexts->context(first.secret_ref).has_value());
    const QString transfer_id = impl.relay_queue_record_by_id(child.queue_id)->transfer_id;
    ASSERT_FALSE(transfer_id.isEmpty());
    const auto transfer = impl.send_runtime.client->transfer(transfer_id);
    ASSERT_TRUE(transfer);
    // Terminal states include failure, so the wait only bounds the time to 60 seconds and the
    // state is compared afterwards.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return vorlen::desktop::relay::relay_is_terminal_state(transfer->snapshot().state); }, 60000));
    const auto snapshot = transfer->snapshot();
    EXPECT_EQ(snapshot.state, vorlen::desktop::relay::RelayTransferState::completed)
        << snapshot.safe_error_message.toStdString();

    // Every committed segment is in the row, and the journal opens for what the row holds.
    const auto row = h.store.transfer_queue_record(child.queue_id);
    ASSERT_TRUE(row.has_value());
    // Read from the state store and not from memory, so this shows what a restarted runtime would
    // find.
    const auto stored = CloudRelayQueueAdapter::envelope_from_payload(json_object_from_compact(row->payload_json),
                                                                      CloudCheckpointDirection::send, &error, true);
    ASSERT_TRUE(stored.has_value()) << error.toStdString();
    EXPECT_EQ(stored->next_committed_segment, 4);
    EXPECT_NE(stored->commitment_chain, QString(64, u'0'));
    // The row supplies the public checkpoint and the owner, and the secure store the secret that
    // belongs to them. Getting the admitted job key back shows that the two still fit together
    // after the last segment.
    const auto loaded = vorlen::native::CloudCheckpointStore(*secrets).load(
        *CloudRelayQueueAdapter::checkpoint(*stored), stored->owner_identity, &error);
    ASSERT_TRUE(loaded.has_value()) << error.toStdString();
    EXPECT_EQ(loaded->job_key, send->admission.job_key);
    // The service's own count is compared as well, so a row that ran ahead of what was confirmed
    // would show up.
    EXPECT_EQ(cloud.service_file(*send).value(QStringLiteral("segments")).toArray().size(), 4);

    // The context stays while the running parent needs its file, and goes once it is done.
    impl.refresh_relay_state();
    EXPECT_TRUE(impl.cloud_contexts->context(first.secret_ref).has_value());
    // Changes a copy of the parent's record and saves it, which stands in for the parent
    // finishing, since these hand-made rows have nothing else to complete it.
    DesktopTransferQueueRecord parent_done = *impl.relay_queue_record_by_id(parent.queue_id);
    parent_done.state = DesktopTransferQueueState::completed;
    ASSERT_TRUE(impl.upsert_relay_queue_record(parent_done, true, false));
    ASSERT_TRUE(vf::test_support::wait_until([&] {
        // The refresh is part of the condition because it is what drops contexts that are no
        // longer needed. It is repeated until the context is gone or 10 seconds have passed.
        impl.refresh_relay_state();
        return !impl.cloud_contexts->context(first.secret_ref).has_value();
    }, 10000));

    // Sealed through the coordinator from the checkpoint the row holds, whose secret the
    // coordinator's own store learns first.
    const CloudCheckpoint last = *CloudRelayQueueAdapter::checkpoint(*stored);
    // The runtime kept its secrets in its own store, so the coordinator's store needs this copy
    // before the sender can be restored from the last checkpoint.
    ASSERT_TRUE(cloud.checkpoint_store.save(last, *loaded, [](const CloudCheckpoint &, QString *) { return true; },
                                            &error))
        << error.toStdString();
    // Works on a copy of the admission and fills in the stream limit, the admission mode and the
    // edge origin the coordinator holds for this transfer, so the restore is given current values.
    vorlen::native::CloudSenderAdmission admitted = send->admission;
    const auto policy = cloud.coordinator->sender_concurrency_policy(admitted.transfer_id);
    ASSERT_TRUE(policy);
    admitted.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
    admitted.relay_admission_mode = policy->relay_admission_mode;
    admitted.edge_origin = cloud.coordinator->sender_edge_origin(admitted.transfer_id);
    ASSERT_TRUE(cloud.coordinator->restore_sender(admitted, cloud.cookie,
                                                  {last}, &error))
        << error.toStdString();
    // Sealing takes two steps: the body is prepared first and then sent as it is. It comes before
    // the recipient's part, which previews and downloads the finished transfer.
    const auto seal = cloud.coordinator->prepare_seal_body(admitted.transfer_id, cloud.cookie, std::nullopt, &error);
    ASSERT_TRUE(seal) << error.toStdString();
    ASSERT_TRUE(cloud.coordinator->send_seal_body(admitted.transfer_id, cloud.cookie, *seal, &error))
        << error.toStdString();

    // A recipient's rows, and the runtime downloads the file on its own context.
    const auto preview = cloud.coordinator->preview_recipient(
        send->peer.link, cloud.api.resolved(QUrl(QStringLiteral("/dl"))), {}, &error, nullptr);
    ASSERT_TRUE(preview) << error.toStdString();
    QTemporaryDir received;
    // Both paths are made canonical before they go into the checkpoint, so the row, the checkpoint
    // and the later placement check name the file in the same way. The partial file lies in the
    // same directory as the output.
    const QString output = vorlen::native::cloud_checkpoint_canonical_path(received.filePath(QStringLiteral("file.bin")));
    const QString partial = vorlen::native::cloud_checkpoint_canonical_path(received.filePath(QStringLiteral(".file.bin.part")));
    // Gives the recipient a job key, a session token and a first checkpoint of its own, all of
    // which the runtime needs to run the download without this coordinator's memory.
    const auto receive_context = cloud.coordinator->begin_recipient(*preview, send->file_id, partial, output, &error);
    ASSERT_TRUE(receive_context && receive_context->checkpoint) << error.toStdString();
    const CloudRelayQueueEnvelope receive_initial = envelope_of(*receive_context->checkpoint, QStringLiteral("recipient"));
    vorlen::native::CloudCheckpointSecret receive_secret;
    receive_secret.version = receive_initial.checkpoint_version;
    receive_secret.transfer_id = receive_initial.transfer_id;
    receive_secret.file_id = receive_initial.file_id;
    receive_secret.owner_identity = receive_initial.owner_identity;
    receive_secret.link = send->admission.locator;
    // Unlike the sender's secret, the recipient's also carries the bearer of the receiving
    // session.
    receive_secret.receiving_session_bearer = receive_context->receive_session_token;
    receive_secret.job_key = receive_context->job_key;
    ASSERT_TRUE(CloudRelayQueueAdapter::persist_initial(*secrets, receive_initial, receive_secret,
                                                        [](const CloudCheckpoint &, QString *) { return true; }, &error))
        << error.toStdString();
    DesktopTransferQueueRecord receive_parent;
    // The receive rows share the cloud transfer id and the store with the send rows, so their
    // queue ids use another prefix to keep them from overwriting each other.
    receive_parent.queue_id = QStringLiteral("relay:cloud-receive-parent:%1").arg(first.transfer_id);
    receive_parent.product = DesktopTransferQueueProduct::relay;
    receive_parent.direction = DesktopTransferQueueDirection::receive;
    receive_parent.state = DesktopTransferQueueState::running;
    receive_parent.workspace_id = QStringLiteral("private_workspace");
    receive_parent.transfer_id = first.transfer_id;
    receive_parent.batch_id = first.transfer_id;
    receive_parent.payload_json = compact_json(QJsonObject{{QStringLiteral("cloud_recipient_parent"), true}});
    ASSERT_TRUE(impl.upsert_relay_queue_record(receive_parent, true, false));
    QJsonObject receive_payload = CloudRelayQueueAdapter::public_payload(receive_initial);
    receive_payload.insert(QStringLiteral("cloud_parent_transfer_id"), first.transfer_id);
    // The send's payload describes a source file. Here the payload names the place where the
    // output belongs.
    receive_payload.insert(QStringLiteral("output_path"), output);
    DesktopTransferQueueRecord receive_child;
    receive_child.queue_id = QStringLiteral("relay:cloud-receive:%1:0").arg(first.transfer_id);
    receive_child.product = DesktopTransferQueueProduct::relay;
    receive_child.direction = DesktopTransferQueueDirection::receive;
    receive_child.state = DesktopTransferQueueState::queued;
    receive_child.workspace_id = QStringLiteral("private_workspace");
    receive_child.batch_id = first.transfer_id;
    receive_child.secret_ref = receive_initial.secret_ref;
    receive_child.payload_json = compact_json(receive_payload);
    ASSERT_TRUE(impl.upsert_relay_queue_record(receive_child, true, false));
    ASSERT_TRUE(impl.launch_queued_relay_transfer(receive_child.queue_id))
        << impl.relay_queue_record_by_id(receive_child.queue_id)->safe_error_message.toStdString();
    // Downloads run on the receive runtime's client, so the transfer is looked up there and not on
    // the send client used above.
    const auto download = impl.receive_runtime.client->transfer(
        impl.relay_queue_record_by_id(receive_child.queue_id)->transfer_id);
    ASSERT_TRUE(download);
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return vorlen::desktop::relay::relay_is_terminal_state(download->snapshot().state); }, 60000));
    EXPECT_EQ(download->snapshot().state, vorlen::desktop::relay::RelayTransferState::completed)
        << download->snapshot().safe_error_message.toStdString();
    QFile placed(output);
    ASSERT_TRUE(placed.open(QIODevice::ReadOnly));
    // Comparing digests covers every byte and keeps a failure message short, where the raw content
    // would print megabytes.
    EXPECT_EQ(vf::test_support::sha256_of(placed.readAll()),
              vf::test_support::sha256_of(send->bytes));
    // Closed before the placement check looks at the same file, so the test's own handle cannot
    // get in its way.
    placed.close();

    // The row's last checkpoint proves the file stands unchanged and durably where it belongs.
    const auto receive_row = h.store.transfer_queue_record(receive_child.queue_id);
    ASSERT_TRUE(receive_row.has_value());
    const auto receive_stored = CloudRelayQueueAdapter::envelope_from_payload(
        json_object_from_compact(receive_row->payload_json), CloudCheckpointDirection::receive, &error, true);
    ASSERT_TRUE(receive_stored.has_value()) << error.toStdString();
    // Any progress is enough here. The exact segment count was already checked on the sending
    // side.
    EXPECT_GT(receive_stored->next_committed_segment, 0);
    const auto receive_checkpoint = CloudRelayQueueAdapter::checkpoint(*receive_stored, &error);
    ASSERT_TRUE(receive_checkpoint.has_value()) << error.toStdString();
    // Takes the stored row together with the checkpoint rebuilt from it, so the proof rests on
    // what was saved and not on the transfer object that just finished.
    EXPECT_TRUE(vorlen::desktop::agent_detail::cloud_recipient_output_is_stably_placed(*receive_row, *receive_checkpoint, &error))
        << error.toStdString();

    // Finished cloud files leave the relay resume clean-up alone: no resume row, no secret.
    impl.refresh_relay_state();
    // Looks at the store after one more refresh, because that is when finished transfers would be
    // turned into resume rows or have their secrets handed over.
    EXPECT_TRUE(h.store.all_relay_resume_records().empty());
    EXPECT_FALSE(handed_over.contains(first.secret_ref));
    EXPECT_FALSE(handed_over.contains(receive_initial.secret_ref));
}

} // namespace agent_cloud_round_trip_test

namespace agent_cloud_round_trip_test {

// The runtime goes away while a segment's confirmation is held by the service: its lanes, the
// router and the cloud transport wind down without touching what is gone.
TEST(AgentCloudRoundTrip, ARuntimeTornDownWhileACloudFileRunsEndsCleanly)
{
    vorlen::test::CloudTransportHarness cloud;
    ASSERT_TRUE(cloud.ready());
    QString error;
    auto send = cloud.make_send(3 * 1048576, 1, false, &error);
    ASSERT_TRUE(send.has_value()) << error.toStdString();
    // Set before the runtime starts. Otherwise this small file could be confirmed and finished
    // before the hold took effect.
    cloud.host.service().hold_cloud(QStringLiteral("confirm"));
    {
        // The inner scope ends the runtime before the held replies are released, while the cloud
        // harness outside it lives on.
        RuntimeOnCloud runtime(cloud);
        ASSERT_TRUE(runtime.start(*send));
        // The service logs a request under its route, so an entry for "confirm" shows that a
        // segment was sent and that its confirmation has reached the service.
        const auto held = [&] {
            for (const QJsonValue &entry : cloud.host.service().cloud_log(send->admission.transfer_id))
                if (entry.toObject().value(u"route").toString() == QLatin1String("confirm"))
                    return true;
            return false;
        };
        ASSERT_TRUE(vf::test_support::wait_until(held, 30000));
        auto &impl = runtime.h->impl();
        const auto transfer = impl.send_runtime.client->transfer(
            impl.relay_queue_record_by_id(runtime.child.queue_id)->transfer_id);
        ASSERT_TRUE(transfer);
        // Makes sure the teardown meets a transfer that is still running. With a finished one the
        // test would pass without showing anything.
        EXPECT_FALSE(vorlen::desktop::relay::relay_is_terminal_state(transfer->snapshot().state));
        // Destroys just the runtime harness, while the state store, the session and the resolver
        // it borrowed are still there. The reference impl points into it and must not be used
        // after this line, whereas the transfer handle is still held.
        runtime.h.reset();
    }
    // Released after the scope has closed, so the replies go out when the runtime that asked for
    // them is gone.
    cloud.host.service().release_cloud();
    // The released replies find nobody; the service stays usable.
    EXPECT_FALSE(cloud.host.service().cloud_transfer(send->admission.transfer_id).isEmpty());
}

} // namespace agent_cloud_round_trip_test
