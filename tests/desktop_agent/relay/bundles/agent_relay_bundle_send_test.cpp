// Bundle sends from relay.beginSend through the scheduler's launches over the devservice: the
// lead child first, the others within the bundle's stream limit, and the sender's answers to
// what the service says of the bundle. The receiving end is the receive engine itself, given
// each child's receiver capability.

#include "../agent_relay_devservice_fixture.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_manifest.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/relay/relay_transfer.h"
#include "devservice/core/dev_service.h"
#include "support/random_bytes.h"
#include "support/wait_until.h"
#include "support/tree_digests.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSet>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace agent_relay_bundle_send_test {

vorlen::devservice::DevFault status_fault(int status)
{
    vorlen::devservice::DevFault fault;
    fault.status = status;
    return fault;
}

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vorlen::desktop::agent_detail::json_object_from_compact;
using vf::test_support::wait_until;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;

const QString kBundlesPath = QStringLiteral("/api/v1/relay-bundles");

// The system's clock, its wall time moved on by the test.
class SteppedWallClock final : public RelayTransferClock
{
public:
    [[nodiscard]] qint64 wall_seconds() const override { return RelayTransferClock::wall_seconds() + offset.load(); }
    std::atomic<qint64> offset{0};
};

// The tests admit a bundle with begin_bundle, drive it through the scheduler or a direct launch,
// and read the outcome back from the record. current, safe_state and local_state open three layers
// of that record: the queue row, the child states in its payload, and the part that needs the
// stored key. receive_child plays the recipient from the last of these.
class AgentRelayBundleSend : public vf::relay_test::DevserviceRelayRuntimeTest
{
public:
    void SetUp() override
    {
        // An ASSERT that fails in the base SetUp returns only from that function, so the check
        // after it stops this one before it uses a service or runtime that was never set up.
        DevserviceRelayRuntimeTest::SetUp();
        if (HasFatalFailure())
            return;
        // The service and the agent's own product context each hold a copy of these entitlements,
        // and the two must stay in step: 5368709120 bytes is 5 GiB, given as text here and as a
        // number below. The stream limit of 2 in both is what the tests later count children
        // against.
        host.service().set_entitlements(QString(),
            QJsonObject{{QStringLiteral("plan"), QStringLiteral("Free")},
                {QStringLiteral("max_file_size"), QStringLiteral("5368709120")},
                {QStringLiteral("resume_enabled"), true}, {QStringLiteral("max_concurrent_relay_streams"), 2}});
        auto &impl = h.impl();
        impl.clock = clock;
        impl.worker_pool = &pool;
        // The no-op deleter leaves the fixture as owner of the secret store. Every shared_ptr the
        // factory hands out may come and go without destroying it, and the tests can read keys
        // from the same store afterwards.
        impl.admission_secure_store_factory = [this]() -> std::shared_ptr<SecureStore> {
            return std::shared_ptr<SecureStore>(&secrets, [](SecureStore *) {});
        };
        // The context is filled by hand in place of a sign-in. Its workspace_id must equal the one
        // begin_bundle sends with relay.beginSend.
        auto &context = impl.state.product_context;
        context.context_key = QStringLiteral("acct-1:private");
        context.workspace_id = QStringLiteral("private");
        context.ready = true;
        context.entitlements.loaded = true;
        context.entitlements.plan = QStringLiteral("Free");
        context.entitlements.max_file_size = 5368709120;
        context.entitlements.resume_enabled = true;
        context.entitlements.max_concurrent_relay_streams = 2;
        context.account_settings.loaded = true;
    }

    // impl holds a plain pointer to the pool, and the pool, as a member of this class, is
    // destroyed before the base class's members. It is stopped here, while everything its work may
    // touch still exists.
    void TearDown() override { pool.stop(5000); }

    // Launches only when the test asks: a scheduler pass (its timer, or the one an admission
    // queues) would otherwise launch the record from any event loop a service call runs.
    void launch_only_on_request()
    {
        // This holds back the scheduler's passes only. launch_queued_relay_transfer still starts a
        // child when a test calls it directly, which is how the tests that keep the gate closed
        // make exactly one attempt at a time.
        h.impl().relay_work_allowed = [] { return false; };
    }

    QJsonObject file_json(const QString &name, qint64 size)
    {
        // The digest is kept under the display name, and begin_bundle names files by index alone.
        // A second bundle in the same test therefore rewrites the first one's files and digests,
        // so contents can be compared only for the latest bundle.
        const QByteArray data = vf::test_support::random_bytes(size);
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(data), size);
        digests.insert(name, vf::test_support::sha256_of(data));
        return QJsonObject{{QStringLiteral("local_path"), path}, {QStringLiteral("display_name"), name},
            {QStringLiteral("size"), size}, {QStringLiteral("last_modified_ms"), 0}};
    }

    // relay.beginSend of the files as one bundle; the admitted record.
    Record begin_bundle(const QList<qint64> &sizes)
    {
        QJsonArray list;
        // The name has a space and a non-ASCII letter, so both pass through admission, the
        // manifest and the output path. The receiving and checking code rebuilds the same name
        // from the child's index, so a change of pattern has to be made there too.
        for (qsizetype i = 0; i < sizes.size(); ++i)
            list.append(file_json(QStringLiteral("part %1 ä.bin").arg(i), sizes.at(i)));
        // Records of earlier bundles may still be queued, so the new one is found as the only id
        // that was not there before the request. With two old records the list must hold three
        // afterwards.
        QSet<QString> known;
        for (const Record &record : h.impl().state.relay_queue_records)
            known.insert(record.queue_id);
        bool answered = false;
        bool ok = false;
        h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("send")},
                                  {QStringLiteral("method"), QStringLiteral("relay.beginSend")},
                                  {QStringLiteral("params"),
                                      QJsonObject{{QStringLiteral("files"), list}, {QStringLiteral("bundle"), true},
                                          {QStringLiteral("workspace_id"), QStringLiteral("private")}}}},
            [&](const QJsonObject &response) {
                answered = true;
                ok = response.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
            });
        // The answer comes through the callback, possibly after handle_ipc has returned, so the
        // record is looked for only once the callback has run.
        EXPECT_TRUE(wait_until([&] { return answered; }, 30000));
        EXPECT_TRUE(ok) << h.impl().state.error.toStdString();
        EXPECT_EQ(h.impl().state.relay_queue_records.size(), known.size() + 1);
        for (const Record &record : h.impl().state.relay_queue_records) {
            if (!known.contains(record.queue_id))
                return record;
        }
        // Reached only when no new record turned up. The empty queue_id lets a caller stop with an
        // ASSERT on it.
        return Record{};
    }

    // Returns a copy, which later passes neither change nor invalidate. It goes stale at the next
    // launch, pass or upsert, so tests fetch it again after each step. An unknown id gives a
    // default record with an empty queue_id.
    [[nodiscard]] Record current(const QString &queue_id) const
    {
        const Record *found = h.impl().relay_queue_record_by_id(queue_id);
        return found != nullptr ? *found : Record{};
    }

    // A payload without a readable bundle state gives a default state, not an error. Callers that
    // index its children rely on the bundle having been admitted properly.
    static RelayBundleSafeState safe_state(const Record &record)
    {
        return relay_bundle_safe_state_from_json(
            json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_safe_state")).toObject())
            .value_or(RelayBundleSafeState{});
    }

    // Opens the record's local state with the key stored under its secret_ref; the job key, the
    // transfer address and the finalize capability come from there. It works only while the record
    // still has its secret: completion empties secret_ref and drops the ciphertext, so whatever is
    // needed later must be read before that.
    QJsonObject local_state(const Record &record)
    {
        QString error;
        const auto key = secrets.read_text(record.secret_ref, &error);
        EXPECT_TRUE(key.has_value()) << error.toStdString();
        return vorlen::desktop::agent_detail::bundle_local_state_from_record(record, key.value_or(QString()))
            .value_or(QJsonObject{});
    }

    // The child transfers the send client runs for the record, by child id.
    QHash<QString, QString> child_transfers(const QString &queue_id) const
    {
        // The runtime map goes from transfer id to a pair of queue id and child id. This turns it
        // round for one record, so a test can ask which children run by looking at the keys. An
        // empty result means that no child is running for that record.
        QHash<QString, QString> children;
        const auto &mappings = h.impl().bundle_child_runtimes;
        for (auto it = mappings.cbegin(); it != mappings.cend(); ++it) {
            if (it->first == queue_id)
                children.insert(it->second, it.key());
        }
        return children;
    }

    // Receives one child into out/ as a recipient holding the bundle link would.
    void receive_child(const Record &record, const RelayBundleChildSafeState &child, const QString &name)
    {
        // The first child received builds the client and the later ones share it. The copied
        // config gives up its transfer_resources first, so the receiving client does not draw on
        // the ones the agent's config carries.
        if (!h.impl().receive_runtime.client) {
            RelayClientConfig receive_config = h.impl().relay_config_for_receive();
            receive_config.transfer_resources.reset();
            ASSERT_TRUE(h.impl().ensure_relay_runtime(h.impl().receive_runtime, receive_config));
        }
        const QJsonObject local = local_state(record);
        const QByteArray job_key = relay_base64url_decode_strict(local.value(QStringLiteral("job_key")).toString());
        // Everything the recipient needs for one child is derived from the bundle's job key and
        // the child's id. The child id also stands as the attempt id, and the one used to derive
        // the content key must equal bundle_encryption_attempt_id below, or the key would belong
        // to another attempt.
        ASSERT_EQ(job_key.size(), 32);
        StartRelayReceiveRequest request;
        request.bundle_id = safe_state(record).bundle_id;
        request.bundle_child_id = child.child_id;
        request.bundle_receiver_capability = relay_bundle_child_receiver_capability(job_key, child.child_id);
        request.bundle_content_key = relay_bundle_child_content_key(job_key, child.child_id, child.child_id);
        request.bundle_encryption_attempt_id = child.child_id;
        request.expected_size = child.size;
        request.bundle_transfer_url = QUrl(local.value(QStringLiteral("transfer_url")).toString());
        QDir().mkpath(files.filePath(QStringLiteral("out/staging")));
        // The output takes the file's name, while the partial file and the commit marker are named
        // after the child id in a staging folder. Children received at the same time therefore
        // never share a partial or a marker.
        request.output_path = files.filePath(QStringLiteral("out/") + name);
        request.partial_path = files.filePath(QStringLiteral("out/staging/") + child.child_id + QStringLiteral(".part"));
        request.commit_marker_path
            = files.filePath(QStringLiteral("out/staging/") + child.child_id + QStringLiteral(".committed"));
        request.commit_mode = 1;
        const auto transfer = h.impl().receive_runtime.client->start_receive(request);
        ASSERT_TRUE(transfer);
        // Entered only after a successful start. The pump takes an entry here as the sign that the
        // child has been joined, so it starts one receiver for each child.
        receivers.insert(child.child_id, transfer);
    }

    std::shared_ptr<SteppedWallClock> clock = std::make_shared<SteppedWallClock>();
    vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool pool;
    QHash<QString, QByteArray> digests;
    QHash<QString, std::shared_ptr<RelayTransfer>> receivers;
};

// Runs one bundle from admission to completion in three stages: the lead child alone, then all the
// children with bytes under the stream limit while the recipient joins them, then the recipient's
// confirmation, which the sender learns by polling.
TEST_F(AgentRelayBundleSend, TheLeadChildRunsAloneThenTheOthersWithinTheStreamLimitUntilTheBundleCompletes)
{
    auto &impl = h.impl();
    // The sizes cover an empty file, one of exactly 1 MiB, one a single byte longer, and a very
    // small one. Six children are admitted but only five have bytes to stream, which the count of
    // received children relies on.
    const QList<qint64> sizes{1048577, 0, 300000, 1048576, 5, 70000};
    const Record admitted = begin_bundle(sizes);
    const QString queue_id = admitted.queue_id;
    ASSERT_FALSE(queue_id.isEmpty());
    const RelayBundleSafeState admitted_state = safe_state(admitted);
    ASSERT_EQ(admitted_state.children.size(), sizes.size());
    EXPECT_EQ(admitted_state.max_concurrent_relay_streams, 2);
    const QString lead = admitted_state.children.at(0).child_id;
    const QString empty = admitted_state.children.at(1).child_id;

    // Before the recipient starts only the lead child runs, however often the scheduler passes.
    for (int pass = 0; pass < 3; ++pass)
        impl.schedule_relay_queue();
    // Comparing the whole key list, not just its size, shows both that one child runs and that it
    // is the first. Three passes in a row must not add a second.
    ASSERT_EQ(child_transfers(queue_id).keys(), QList<QString>{lead}) << current(queue_id).safe_error_message.toStdString();
    const auto lead_transfer = impl.send_runtime.client->transfer(child_transfers(queue_id).value(lead));
    ASSERT_TRUE(lead_transfer);
    // The wait also ends on a terminal state, so a lead child that fails is reported with its own
    // message at once, not after the full 30 seconds. The assertion that follows tells the two
    // outcomes apart.
    ASSERT_TRUE(wait_until([&] {
        return lead_transfer->snapshot().state == RelayTransferState::waiting_for_receiver
            || relay_is_terminal_state(lead_transfer->snapshot().state);
    }, 30000));
    ASSERT_EQ(lead_transfer->snapshot().state, RelayTransferState::waiting_for_receiver)
        << lead_transfer->snapshot().safe_error_message.toStdString();
    // The empty child was settled without a socket.
    const RelayBundleSafeState waiting = safe_state(current(queue_id));
    // The record itself stays queued while its lead child is already on the relay: a child's
    // progress shows in the bundle state, not in the row's state.
    EXPECT_EQ(waiting.children.at(1).state, RelayTransferState::completed);
    EXPECT_EQ(current(queue_id).state, QueueState::queued);

    // The recipient takes every child the sender has started; the scheduler adds children as
    // slots free up.
    QSet<QString> seen;
    // Used as the condition of wait_until, so each check also moves the transfer on: one scheduler
    // pass, then a receiver for every child that has newly reached the relay. Without the repeated
    // pass no freed slot would be filled from here, and without the receivers no slot would become
    // free.
    const auto pump = [&] {
        impl.schedule_relay_queue();
        const Record record = current(queue_id);
        const RelayBundleSafeState state = safe_state(record);
        const QHash<QString, QString> running = child_transfers(queue_id);
        for (qsizetype i = 0; i < state.children.size(); ++i) {
            const RelayBundleChildSafeState &child = state.children.at(i);
            // The recipient joins a child once its sender is on the relay, as it joins the lead.
            const auto sender = running.contains(child.child_id)
                ? impl.send_runtime.client->transfer(running.value(child.child_id))
                : nullptr;
            // A child that is not running has no sender and is passed over until a later round.
            // That covers the empty child, which is settled without a transfer, and the children
            // still waiting for a slot.
            const bool attached = sender
                && (sender->snapshot().state == RelayTransferState::waiting_for_receiver
                    || sender->snapshot().state == RelayTransferState::transferring);
            if (attached && !receivers.contains(child.child_id)) {
                receive_child(record, child, QStringLiteral("part %1 ä.bin").arg(i));
                seen.insert(child.child_id);
            }
        }
        // A failed record ends the wait too, so the test does not sit out the whole timeout. The
        // state check after the wait separates that from the expected confirmation wait.
        return record.safe_error_message == QStringLiteral("Zazuv bundle is waiting for receiver confirmation.")
            || record.state == QueueState::failed;
    };
    // Gathers, for each child, the stored state, both ends' live states and messages, and the
    // broker's log. It is built only when the wait fails.
    const auto describe = [&] {
        std::string text = current(queue_id).safe_error_message.toStdString();
        for (const RelayBundleChildSafeState &child : safe_state(current(queue_id)).children) {
            text += "\nchild " + std::to_string(child.ordinal) + " "
                + relay_transfer_state_to_string(child.state).toStdString() + " sent "
                + std::to_string(child.bytes_transferred);
            if (const auto receiver = receivers.value(child.child_id))
                text += " received " + relay_transfer_state_to_string(receiver->snapshot().state).toStdString() + " "
                    + receiver->snapshot().safe_error_message.toStdString();
            const QString id = child_transfers(queue_id).value(child.child_id);
            if (const auto sender = id.isEmpty() ? nullptr : impl.send_runtime.client->transfer(id))
                text += " sender " + relay_transfer_state_to_string(sender->snapshot().state).toStdString() + " "
                    + sender->snapshot().safe_error_message.toStdString();
            for (const QJsonValue &line : host.service().relay_log(child.child_id))
                text += "\n  " + QJsonDocument(line.toObject()).toJson(QJsonDocument::Compact).toStdString();
        }
        return text;
    };
    ASSERT_TRUE(wait_until(pump, 120000)) << describe();
    Record record = current(queue_id);
    ASSERT_EQ(record.state, QueueState::queued) << record.safe_error_message.toStdString();
    EXPECT_TRUE(json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_recipient_started")).toBool());
    // Polled again five seconds after the poll that just answered (the wall clock runs on).
    EXPECT_GT(record.next_attempt_at, clock->wall_seconds());
    // The bound is taken from the clock as it reads now. A poll answered at 1000 sets 1005;
    // checked at 1002, that is later than 1002 and not beyond 1007.
    EXPECT_LE(record.next_attempt_at, clock->wall_seconds() + 5);
    // The recipient never had to join the empty child, so five of the six children were received.
    EXPECT_FALSE(seen.contains(empty));
    EXPECT_EQ(seen.size(), sizes.size() - 1);
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        if (sizes.at(i) == 0)
            continue;
        const QString name = QStringLiteral("part %1 ä.bin").arg(i);
        QFile out(files.filePath(QStringLiteral("out/") + name));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << i;
        EXPECT_EQ(vf::test_support::sha256_of(out.readAll()), digests.value(name)) << i;
    }

    // Never more than two child streams at once on the sending side, by the broker's count.
    int peak = 0;
    // The broker's log covers both ends and may hold other bundles, so only this bundle's sender
    // lines count. The lower bound of 1 matters as much as the limit: if no line matched, the peak
    // would stay 0 and the upper bound alone would pass.
    for (const QJsonValue &entry : host.service().relay_log()) {
        const QJsonObject line = entry.toObject();
        if (line.value(QStringLiteral("bundle_id")).toString() == admitted_state.bundle_id
            && line.value(QStringLiteral("side")).toString() == QStringLiteral("sender"))
            peak = std::max(peak, line.value(QStringLiteral("peak_streams")).toInt());
    }
    EXPECT_GE(peak, 1);
    EXPECT_LE(peak, 2);

    // The recipient confirms the bundle; five seconds on, the sender learns it is complete.
    const QByteArray finalize = relay_base64url_decode_strict(
        local_state(record).value(QStringLiteral("finalize_capability")).toString());
    {
        // The confirmation goes straight to the service through a client of its own, as the
        // recipient's would. The agent is not told and can find out only by asking.
        RelayHttpClient client(impl.relay_config_for_send(), nullptr, nullptr);
        ASSERT_TRUE(client.finalize_bundle({admitted_state.bundle_id, finalize}).ok);
    }
    // The next poll is not yet due, so this pass must leave the record queued although the service
    // already has the confirmation. The poll time was at most five seconds ahead of the clock, so
    // moving the clock on by five makes the next pass ask.
    impl.schedule_relay_queue();
    EXPECT_EQ(current(queue_id).state, QueueState::queued);
    clock->offset += 5;
    impl.schedule_relay_queue();
    record = current(queue_id);
    EXPECT_EQ(record.state, QueueState::completed) << record.safe_error_message.toStdString();
    EXPECT_TRUE(record.safe_error_message.isEmpty());
    // The stored row is read as well as the one in memory, because a restarted agent would start
    // from the stored one.
    const auto stored = h.store.transfer_queue_record(queue_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->state, QueueState::completed);
}

// A bundle whose recipient started, as an agent restarted without a send client finds it: the
// pass whose first launch builds that client starts no more children than the bundle's limit.
TEST_F(AgentRelayBundleSend, ThePassThatBuildsTheSendClientStaysWithinTheBundleLimit)
{
    // Four of the five children have bytes and the limit is 2, so a pass that ignored the limit
    // would show up as more than two transfers.
    auto &impl = h.impl();
    launch_only_on_request();
    Record record = begin_bundle({70000, 0, 70001, 70002, 70003});
    ASSERT_FALSE(record.queue_id.isEmpty());
    // Setting the flag by hand takes the bundle past the stage where the lead child runs alone,
    // without a real recipient. The scheduler is then free to fill every slot in its first pass.
    QJsonObject payload = json_object_from_compact(record.payload_json);
    payload.insert(QStringLiteral("bundle_recipient_started"), true);
    record.payload_json = vorlen::desktop::agent_detail::compact_json(payload);
    ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    // The client is dropped while launches are still held back and the gate is opened only
    // afterwards. In the other order a pass could run with the old client, and the one under test
    // would no longer be the pass that builds it.
    impl.send_runtime = {};
    impl.relay_work_allowed = [] { return true; };

    impl.schedule_relay_queue();
    ASSERT_TRUE(impl.send_runtime.client);
    // Two counts are compared: the children the agent has on its books and the transfers the
    // client really runs. A transfer started but not recorded would show only in the second. The
    // repeated pass finds both slots taken and must add nothing.
    EXPECT_EQ(child_transfers(record.queue_id).size(), 2);
    EXPECT_EQ(impl.send_runtime.client->list_transfers().size(), 2);
    impl.schedule_relay_queue();
    EXPECT_EQ(impl.send_runtime.client->list_transfers().size(), 2);
    for (const auto &snapshot : impl.send_runtime.client->list_transfers())
        (void)impl.send_runtime.client->cancel_transfer(snapshot.transfer_id);
}

// What the service says of a bundle before the recipient starts, on the sender's own clock.
TEST_F(AgentRelayBundleSend, TheSenderAnswersExpiryRefreshFailuresAndConfirmationWaits)
{
    auto &impl = h.impl();
    launch_only_on_request();
    using vorlen::devservice::DevFault;
    // The same path serves to queue faults and to count requests, so a fault meets the refresh of
    // this one bundle and the counts are not mixed with those of other bundles.
    const auto refresh_path = [](const Record &record) {
        return kBundlesPath + QLatin1Char('/') + safe_state(record).bundle_id + QStringLiteral("/refresh");
    };
    // Sets the flag that makes the next launch ask the service for the bundle before it starts a
    // child. It edits a fresh copy of the record and writes it back, so changes made since
    // admission are kept.
    const auto require_refresh = [&](const QString &queue_id) {
        Record record = current(queue_id);
        QJsonObject payload = json_object_from_compact(record.payload_json);
        payload.insert(QStringLiteral("bundle_refresh_required"), true);
        record.payload_json = vorlen::desktop::agent_detail::compact_json(payload);
        ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    };

    // Expiry before the recipient started: failed, nothing asked of the service.
    {
        const Record record = begin_bundle({100, 200});
        // The expiry is stored as text in the payload. The offset puts the sender's clock exactly
        // on it: with an expiry of 5000 and a present time of 1400 the offset is 3600. The bundle
        // must already count as expired at that second, not one later.
        const qint64 expires_at
            = json_object_from_compact(record.payload_json).value(QStringLiteral("bundle_expires_at")).toString().toLongLong();
        ASSERT_GT(expires_at, clock->wall_seconds());
        clock->offset = expires_at - QDateTime::currentSecsSinceEpoch();
        EXPECT_FALSE(impl.launch_queued_relay_transfer(record.queue_id));
        const Record failed = current(record.queue_id);
        EXPECT_EQ(failed.state, QueueState::failed);
        EXPECT_EQ(failed.safe_error_message, QStringLiteral("Zazuv bundle expired before delivery could start."));
        EXPECT_EQ(failed.next_attempt_at, 0);
        EXPECT_TRUE(child_transfers(record.queue_id).isEmpty());
        EXPECT_TRUE(host.service().requests_to(refresh_path(record)).isEmpty());
        // The record is removed and the clock set back so that the bundles below are admitted and
        // launched at the present time.
        impl.remove_relay_queue_record(record.queue_id, true);
        clock->offset = 0;
    }

    // Three refresh failures wait 250, 500 and 1000 ms, each rounded up to a second; the
    // fourth refresh succeeds and the lead child starts.
    {
        const Record record = begin_bundle({100, 200});
        require_refresh(record.queue_id);
        // Each queued fault answers one refresh. Three of them leave the fourth request to the
        // service's normal answer, and the count of four requests at the end confirms that each
        // launch asked exactly once.
        for (int i = 0; i < 3; ++i)
            host.service().queue_fault(refresh_path(record), status_fault(503));
        for (int attempt = 1; attempt <= 3; ++attempt) {
            SCOPED_TRACE(attempt);
            // The time is read before the launch and again after it, because a second may turn
            // over in between. A 250 ms wait from 1000 becomes 1001; if the launch itself ran at
            // 1001, 1002 is right too, and the two bounds allow for both.
            const qint64 now = clock->wall_seconds();
            EXPECT_FALSE(impl.launch_queued_relay_transfer(record.queue_id));
            const Record waiting = current(record.queue_id);
            EXPECT_EQ(waiting.state, QueueState::queued);
            EXPECT_EQ(waiting.safe_error_message, QStringLiteral("Zazuv bundle is refreshing its connection details."));
            EXPECT_GE(waiting.next_attempt_at, now + 1);
            EXPECT_LE(waiting.next_attempt_at, clock->wall_seconds() + 1);
            // The attempt number is kept in the record's payload, so the growing delay carries on
            // from the record and not from anything held only in memory.
            EXPECT_EQ(json_object_from_compact(waiting.payload_json)
                          .value(QStringLiteral("bundle_waiting_retry_attempt"))
                          .toInt(),
                attempt);
            EXPECT_TRUE(child_transfers(record.queue_id).isEmpty());
            clock->offset += 1;
        }
        // A refresh that succeeds clears both the retry count and the refresh flag. A later
        // failure would then begin again at the shortest delay, and the next launch is not made to
        // refresh once more.
        EXPECT_TRUE(impl.launch_queued_relay_transfer(record.queue_id));
        const Record refreshed = current(record.queue_id);
        const QJsonObject payload = json_object_from_compact(refreshed.payload_json);
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_waiting_retry_attempt")));
        EXPECT_FALSE(payload.contains(QStringLiteral("bundle_refresh_required")));
        EXPECT_EQ(child_transfers(record.queue_id).keys(), QList<QString>{safe_state(record).children.at(0).child_id});
        EXPECT_EQ(host.service().requests_to(refresh_path(record)).size(), 4);
        // This case ends with its lead child running, so the record is cancelled, not just taken
        // off the queue as in the cases that started nothing.
        impl.cancel_relay_queue_record(record.queue_id);
    }

    // A refused session pauses the bundle until the user signs in again.
    {
        const Record record = begin_bundle({100, 200});
        require_refresh(record.queue_id);
        // A 401 is handled differently from the 503 above: the record is paused and not queued for
        // another try, since waiting alone does not bring the session back.
        host.service().queue_fault(refresh_path(record), status_fault(401));
        EXPECT_FALSE(impl.launch_queued_relay_transfer(record.queue_id));
        const Record paused = current(record.queue_id);
        EXPECT_EQ(paused.state, QueueState::paused);
        EXPECT_EQ(paused.safe_error_message, QStringLiteral("Sign in again before this Zazuv bundle can continue."));
        EXPECT_TRUE(child_transfers(record.queue_id).isEmpty());
        impl.remove_relay_queue_record(record.queue_id, true);
    }

    // Every child delivered but not yet confirmed: the sender polls again five seconds later.
    {
        const Record record = begin_bundle({100, 200});
        require_refresh(record.queue_id);
        // The service is told that each child is complete but not that the bundle is. The refresh
        // therefore finds nothing left to send and no confirmation, and the launch must start no
        // child and set a new poll time.
        for (const RelayBundleChildSafeState &child : safe_state(record).children)
            ASSERT_TRUE(host.service().set_relay_transfer_complete(child.child_id));
        const qint64 now = clock->wall_seconds();
        EXPECT_FALSE(impl.launch_queued_relay_transfer(record.queue_id));
        Record waiting = current(record.queue_id);
        EXPECT_EQ(waiting.state, QueueState::queued);
        EXPECT_EQ(waiting.safe_error_message, QStringLiteral("Zazuv bundle is waiting for receiver confirmation."));
        EXPECT_GE(waiting.next_attempt_at, now + 5);
        EXPECT_LE(waiting.next_attempt_at, clock->wall_seconds() + 5);
        EXPECT_TRUE(child_transfers(record.queue_id).isEmpty());

        // Once the service reports the bundle completed, so is the record, every child with it.
        // Its secret goes with the completion, stored row and all; its files stay listed.
        impl.refresh_relay_state();
        // Lists what the user sees of this bundle: whether it has a link, then the name of each
        // file. It is taken before and after completion and must be equal, although the record has
        // lost its secret and its encrypted local state in between.
        const auto listed = [&] {
            QStringList names;
            for (const RelayTransferSnapshot &snapshot : impl.state.transfers) {
                if (snapshot.queue_id == record.queue_id) {
                    names.append(snapshot.share_url.isEmpty() ? QStringLiteral("no link") : QStringLiteral("link"));
                    for (const QJsonValue &detail : snapshot.bundle_child_details)
                        names.append(detail[QStringLiteral("name")].toString());
                }
            }
            return names;
        };
        const QStringList shown = listed();
        ASSERT_EQ(shown, (QStringList{QStringLiteral("link"), QStringLiteral("part 0 ä.bin"), QStringLiteral("part 1 ä.bin")}));
        QStringList retired;
        // The hook notes each retired reference with the reason given for it, so the test can
        // check both which secret went and why.
        impl.clean_up_secrets = [&](const QList<QString> &refs, const QString &reason) {
            for (const QString &ref : refs)
                retired.append(reason + u' ' + ref);
        };
        ASSERT_TRUE(host.service().complete_relay_bundle(safe_state(record).bundle_id));
        // The launch is called directly and goes ahead without waiting for the poll time set
        // above. It returns true although no child starts: the refresh finds the bundle completed,
        // and that settles the record.
        EXPECT_TRUE(impl.launch_queued_relay_transfer(record.queue_id));
        const Record completed = current(record.queue_id);
        EXPECT_EQ(completed.state, QueueState::completed);
        EXPECT_TRUE(completed.safe_error_message.isEmpty());
        // Nothing was sent by this agent here, yet each child must show its full size as
        // transferred. The figures come from the completion itself, not from a stream's progress.
        for (const RelayBundleChildSafeState &child : safe_state(completed).children) {
            EXPECT_EQ(child.state, RelayTransferState::completed);
            EXPECT_EQ(child.bytes_transferred, child.size);
        }
        // The children's own clean-up may come in between; the bundle's secret goes once.
        EXPECT_EQ(retired.filter(record.secret_ref), QStringList{QStringLiteral("relay-bundle-send-completed ") + record.secret_ref})
            << retired.join(u',').toStdString();
        const auto stored = h.store.transfer_queue_record(record.queue_id);
        ASSERT_TRUE(stored);
        // The copy in memory and the stored row are held to the same rule. A secret reference or
        // ciphertext left in either would outlive the completion.
        for (const Record &row : {completed, *stored}) {
            EXPECT_EQ(row.state, QueueState::completed);
            EXPECT_TRUE(row.secret_ref.isEmpty()) << row.secret_ref.toStdString();
            EXPECT_FALSE(json_object_from_compact(row.payload_json).contains(QStringLiteral("bundle_local_state_ciphertext")));
        }
        impl.refresh_relay_state();
        EXPECT_EQ(listed(), shown);
    }
}

// Refreshes the service refuses or answers out of bounds, a cancel by the service, and a child
// whose checkpoint cannot be restored: each ends as the table says and starts no child.
TEST_F(AgentRelayBundleSend, RefusedRefreshesCancelsAndUnrestorableChildrenStartNothing)
{
    auto &impl = h.impl();
    launch_only_on_request();
    using vorlen::devservice::DevFault;
    // One row of the table: arrange brings a freshly admitted bundle into the condition, and state
    // and message are what a single launch must leave behind. Every case must also end with no
    // child running.
    struct Case
    {
        const char *name;
        std::function<void(const Record &)> arrange;
        QueueState state;
        QString message;
    };
    const auto refresh_path = [](const Record &record) {
        return kBundlesPath + QLatin1Char('/') + safe_state(record).bundle_id + QStringLiteral("/refresh");
    };
    const auto require_refresh = [&](const Record &admitted) {
        Record record = current(admitted.queue_id);
        QJsonObject payload = json_object_from_compact(record.payload_json);
        payload.insert(QStringLiteral("bundle_refresh_required"), true);
        record.payload_json = vorlen::desktop::agent_detail::compact_json(payload);
        ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
    };
    const std::vector<Case> cases{
        {"not found without a text",
            [&](const Record &record) {
                // The fault carries a status and no body, so the message expected here is the
                // agent's own wording. A 404 ends the bundle for good, where a 503 is tried again
                // and a 401 pauses it.
                require_refresh(record);
                host.service().queue_fault(refresh_path(record), status_fault(404));
            },
            QueueState::failed, QStringLiteral("Zazuv bundle credentials are no longer available.")},
        {"socket address outside the relay domains",
            [&](const Record &record) {
                require_refresh(record);
                const RelayBundleSafeState state = safe_state(record);
                QJsonArray children;
                // The answer repeats the bundle's real ids, ordinals and sizes and gives expiry
                // times an hour ahead. Only the host in transfer_url is out of bounds, so the
                // refusal can be put down to that address; a mismatch elsewhere would let the case
                // pass for the wrong reason.
                for (const RelayBundleChildSafeState &child : state.children)
                    children.append(QJsonObject{{QStringLiteral("ordinal"), child.ordinal},
                        {QStringLiteral("child_transfer_id"), child.child_id},
                        {QStringLiteral("file_size"), QString::number(child.size)},
                        {QStringLiteral("status"), QStringLiteral("pending")},
                        {QStringLiteral("relay_session_token"), QStringLiteral("tok").repeated(11)},
                        {QStringLiteral("relay_token_expires_at"), clock->wall_seconds() + 3600}});
                DevFault fault = status_fault(200);
                fault.body = QJsonDocument(QJsonObject{{QStringLiteral("bundle_id"), state.bundle_id},
                    {QStringLiteral("parent_transfer_id"), state.bundle_id},
                    {QStringLiteral("status"), QStringLiteral("pending")},
                    {QStringLiteral("expires_at"), clock->wall_seconds() + 3600},
                    {QStringLiteral("transfer_url"), QStringLiteral("ws://relay.elsewhere.example/relay/") + state.bundle_id},
                    {QStringLiteral("relay_vertical"), QStringLiteral("eu")},
                    {QStringLiteral("max_concurrent_relay_streams"), 2},
                    {QStringLiteral("children"), children}})
                                 .toJson(QJsonDocument::Compact);
                fault.headers = {{QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json")}};
                host.service().queue_fault(refresh_path(record), fault);
            },
            QueueState::failed, QStringLiteral("Zazuv bundle refresh metadata is invalid.")},
        {"cancelled by the service",
            [&](const Record &record) {
                require_refresh(record);
                // The capability to cancel is derived from the job key, so it is worked out from
                // the record's local state. The cancel goes to the service by a separate client,
                // and the agent learns of it only from its own refresh. The record then ends as
                // cancelled, not failed.
                const QByteArray job_key = relay_base64url_decode_strict(
                    local_state(record).value(QStringLiteral("job_key")).toString());
                RelayHttpClient client(impl.relay_config_for_send(), nullptr, nullptr);
                ASSERT_TRUE(client.cancel_bundle({safe_state(record).bundle_id, relay_bundle_cancel_capability(job_key)}).ok);
            },
            QueueState::cancelled, QStringLiteral("Zazuv bundle was cancelled.")},
        {"checkpoint without its profile tag",
            [&](const Record &admitted) {
                // This case needs no refresh: the fault lies in the record's own bundle state. The
                // lead child is given a checkpoint tag and an attempt id but no profile tag, so
                // the launch takes it for a child to be resumed and cannot restore it. The child
                // fails while the record stays queued, unlike the other cases.
                Record record = current(admitted.queue_id);
                RelayBundleSafeState state = safe_state(record);
                state.children[0].checkpoint_tag = QStringLiteral("c").repeated(43);
                state.children[0].attempt_id = state.children[0].child_id;
                QJsonObject payload = json_object_from_compact(record.payload_json);
                payload.insert(QStringLiteral("bundle_safe_state"), relay_bundle_safe_state_to_json(state));
                record.payload_json = vorlen::desktop::agent_detail::compact_json(payload);
                ASSERT_TRUE(impl.upsert_relay_queue_record(record, true, false));
            },
            QueueState::queued, QStringLiteral("Could not restore a Zazuv bundle child.")},
    };
    // Keeps the id of the bundle admitted last for the check after the loop. That check is about
    // the unrestorable child, so its case has to remain the last row of the table.
    QString last_id;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bundles of earlier cases are left in the queue. They do not disturb this one, because
        // begin_bundle picks out the new record by its id and the launch names the record it is
        // for.
        const Record admitted = begin_bundle({100, 200});
        last_id = admitted.queue_id;
        c.arrange(admitted);
        EXPECT_FALSE(impl.launch_queued_relay_transfer(admitted.queue_id));
        const Record ended = current(admitted.queue_id);
        EXPECT_EQ(ended.state, c.state);
        EXPECT_EQ(ended.safe_error_message, c.message);
        EXPECT_TRUE(child_transfers(admitted.queue_id).isEmpty());
        // The outcome must have reached the store as well, so that a restarted agent finds the
        // bundle in the state the table gives.
        const auto stored = h.store.transfer_queue_record(admitted.queue_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.state);
    }
    // The unrestorable child failed; it was not started afresh.
    EXPECT_EQ(safe_state(current(last_id)).children.at(0).state, RelayTransferState::failed);
}

} // namespace agent_relay_bundle_send_test
