// The launch of queued relay records by the scheduler over the devservice broker, and the
// guards and refusals of a launch.

#include "../agent_relay_devservice_fixture.h"

#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_links.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/session/desktop_session_client.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

using namespace vorlen::desktop;
using namespace vorlen::desktop::relay;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;

class AgentRelayLaunch : public vf::relay_test::DevserviceRelayRuntimeTest
{
public:
    void SetUp() override
    {
        DevserviceRelayRuntimeTest::SetUp();
        if (HasFatalFailure())
            return;
        auto &impl = h.impl();
        impl.clock = relay_system_transfer_clock();
    }

    QString write_file(const QString &name, qint64 size, QByteArray *bytes = nullptr)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(data.data()), size / 4);
        const QString path = files.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(data), size);
        if (bytes != nullptr)
            *bytes = data;
        return path;
    }

    static Record queued(const QString &queue_id, DesktopTransferQueueDirection direction, const QJsonObject &payload)
    {
        Record record;
        record.queue_id = queue_id;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction;
        record.state = QueueState::queued;
        record.workspace_id = QStringLiteral("private");
        record.payload_json = vorlen::desktop::agent_detail::compact_json(payload);
        return record;
    }

    // A send record as admission leaves it: the source's snapshot with its identity.
    Record queued_send(const QString &queue_id, const QString &path)
    {
        RelayFileSnapshot file;
        file.local_path = path;
        file.display_name = QFileInfo(path).fileName();
        file.size = QFileInfo(path).size();
        QString error;
        EXPECT_TRUE(validate_and_refresh_relay_file_metadata(&file, false, &error)) << error.toStdString();
        return queued(queue_id, DesktopTransferQueueDirection::send,
            QJsonObject{{QStringLiteral("file"), relay_file_snapshot_to_json(file)},
                {QStringLiteral("workspace_id"), QStringLiteral("private")},
                {QStringLiteral("history_file_name"), file.display_name}});
    }

    Record queued_receive(const QString &queue_id, const QString &link, const QString &output_path)
    {
        const QString secret_ref = QStringLiteral("vf_relay_download_link:") + queue_id;
        if (!link.isNull()) {
            QString error;
            EXPECT_TRUE(secrets.write_text(secret_ref, link, &error));
        }
        Record record = queued(queue_id, DesktopTransferQueueDirection::receive,
            QJsonObject{{QStringLiteral("output_path"), output_path}});
        record.secret_ref = secret_ref;
        return record;
    }

    // The receive runtime on the transport's own receive path (see the runtime end to end test).
    void prepare_receive_runtime()
    {
        RelayClientConfig receive_config = h.impl().relay_config_for_receive();
        receive_config.transfer_resources.reset();
        ASSERT_TRUE(h.impl().ensure_relay_runtime(h.impl().receive_runtime, receive_config));
    }

    [[nodiscard]] const Record *record(const QString &queue_id) const
    {
        return h.impl().relay_queue_record_by_id(queue_id);
    }

    // The one record of a direction; its queue id follows the service's transfer id once known.
    [[nodiscard]] const Record *only_record(DesktopTransferQueueDirection direction) const
    {
        const Record *found = nullptr;
        for (const Record &r : h.impl().state.relay_queue_records) {
            if (r.direction == direction) {
                EXPECT_EQ(found, nullptr);
                found = &r;
            }
        }
        return found;
    }

};

TEST_F(AgentRelayLaunch, SchedulerLaunchesAQueuedSendAndAQueuedReceiveToEqualFiles)
{
    auto &impl = h.impl();
    QByteArray bytes;
    const QString source = write_file(QStringLiteral("report.bin"), 2 * 1048576 + 5, &bytes);
    ASSERT_TRUE(impl.upsert_relay_queue_record(queued_send(QStringLiteral("relay:send:q1"), source), true, false));

    impl.schedule_relay_queue();
    const Record *send = only_record(DesktopTransferQueueDirection::send);
    ASSERT_NE(send, nullptr);
    ASSERT_EQ(send->state, QueueState::running) << send->safe_error_message.toStdString();
    const QString send_id = send->transfer_id;
    ASSERT_FALSE(send_id.isEmpty());
    // The stored row carries the running transfer.
    const auto stored = h.store.transfer_queue_record(send->queue_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->transfer_id, send_id);

    const auto sender = impl.send_runtime.client->transfer(send_id);
    ASSERT_TRUE(sender);
    ASSERT_TRUE(wait_until([&] {
        const auto state = sender->snapshot().state;
        return state == RelayTransferState::waiting_for_receiver || relay_is_terminal_state(state);
    }, 30000));
    ASSERT_EQ(sender->snapshot().state, RelayTransferState::waiting_for_receiver)
        << sender->snapshot().safe_error_message.toStdString();
    const QString share = sender->snapshot().share_url.toString();

    prepare_receive_runtime();
    const QString output = files.filePath(QStringLiteral("out/report.bin"));
    QDir().mkpath(QFileInfo(output).absolutePath());
    ASSERT_TRUE(impl.upsert_relay_queue_record(
        queued_receive(QStringLiteral("relay:receive:q2"), share, output), true, false));
    impl.schedule_relay_queue();
    const Record *receive = only_record(DesktopTransferQueueDirection::receive);
    ASSERT_NE(receive, nullptr);
    ASSERT_EQ(receive->state, QueueState::running) << receive->safe_error_message.toStdString();
    const auto receiver = impl.receive_runtime.client->transfer(receive->transfer_id);
    ASSERT_TRUE(receiver);

    ASSERT_TRUE(wait_until([&] {
        return relay_is_terminal_state(sender->snapshot().state) && relay_is_terminal_state(receiver->snapshot().state);
    }, 60000));
    ASSERT_EQ(receiver->snapshot().state, RelayTransferState::completed)
        << receiver->snapshot().safe_error_message.toStdString();
    ASSERT_EQ(sender->snapshot().state, RelayTransferState::completed);
    // An absent encryption flag in the payload means an encrypted stream.
    EXPECT_TRUE(sender->snapshot().client_encrypted);
    EXPECT_TRUE(receiver->snapshot().client_encrypted);
    QFile out(output);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QCryptographicHash::hash(out.readAll(), QCryptographicHash::Sha256),
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
}

// A queue control writes the rows it planned from memory: a row launched before the write would
// lose its transfer to it, so nothing launches until the control has ended.
TEST_F(AgentRelayLaunch, NothingLaunchesWhileAQueueControlIsInFlight)
{
    auto &impl = h.impl();
    bool control_in_flight = true;
    impl.queue_control_in_flight = [&control_in_flight] { return control_in_flight; };
    const QString bad_link = QStringLiteral("https://x.test/dl#dp=%%%");
    const Record send = queued_send(QStringLiteral("relay:send:held"), write_file(QStringLiteral("held.bin"), 4096));
    const Record receive = queued_receive(QStringLiteral("relay:receive:held"), bad_link, files.filePath(QStringLiteral("held-out.bin")));
    prepare_receive_runtime();
    for (const Record &r : {send, receive})
        ASSERT_TRUE(impl.upsert_relay_queue_record(r, true, false));

    impl.schedule_relay_queue();
    for (const Record &r : {send, receive}) {
        SCOPED_TRACE(r.queue_id.toStdString());
        ASSERT_NE(record(r.queue_id), nullptr);
        EXPECT_EQ(record(r.queue_id)->state, QueueState::queued);
        EXPECT_TRUE(record(r.queue_id)->transfer_id.isEmpty());
    }
    EXPECT_TRUE(impl.send_runtime.client == nullptr || impl.send_runtime.client->list_transfers().isEmpty());
    // The scheduler looks again until the control is over.
    EXPECT_TRUE(impl.schedule_timer.isActive());

    control_in_flight = false;
    impl.schedule_relay_queue();
    const Record *sent = only_record(DesktopTransferQueueDirection::send);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->state, QueueState::running) << sent->safe_error_message.toStdString();
    ASSERT_FALSE(sent->transfer_id.isEmpty());
    EXPECT_EQ(record(receive.queue_id)->state, QueueState::failed);
    EXPECT_EQ(record(receive.queue_id)->safe_error_message, parse_relay_download_link(bad_link).error);
    EXPECT_TRUE(impl.send_runtime.client->cancel_transfer(sent->transfer_id));
}

// Refusals of a launch: the record ends failed or paused with its text, nothing starts.
TEST_F(AgentRelayLaunch, RefusedLaunchesEndTheRecordWithTheirText)
{
    auto &impl = h.impl();
    const QString source = write_file(QStringLiteral("a.bin"), 4096);
    const QString output = files.filePath(QStringLiteral("b.bin"));

    struct Case
    {
        const char *name;
        Record record;
        QueueState state;
        QString text;
    };
    Record changed = queued_send(QStringLiteral("relay:send:changed"), source);
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
    }
    Record dero = queued_send(QStringLiteral("relay:send:dero"), source);
    QJsonObject dero_payload = vorlen::desktop::agent_detail::json_object_from_compact(dero.payload_json);
    dero_payload.insert(QStringLiteral("use_dero_zaru"), true);
    dero.payload_json = vorlen::desktop::agent_detail::compact_json(dero_payload);
    dero.secret_ref = QStringLiteral("vf_relay_dero_zaru_auth:dero");
    QString error;
    ASSERT_TRUE(secrets.write_text(dero.secret_ref, QStringLiteral(" code-1 "), &error));
    Record no_code = dero;
    no_code.queue_id = QStringLiteral("relay:send:no-code");
    no_code.secret_ref.clear();

    std::vector<Case> cases = {
        {"source changed", changed, QueueState::failed,
            QStringLiteral("The source file changed or is missing. Start this transfer again.")},
        {"Dero Zaru code without reservation", dero, QueueState::failed,
            QStringLiteral("Zazuv Dero Zaru reservation is missing. Start this transfer again.")},
        {"Dero Zaru send without secret", no_code, QueueState::failed,
            QStringLiteral("Zazuv Dero Zaru authorization is missing. Start this transfer again.")},
        {"download link missing", queued_receive(QStringLiteral("relay:receive:none"), QString(), output),
            QueueState::failed, QStringLiteral("Zazuv download link is missing.")},
        {"download link blank", queued_receive(QStringLiteral("relay:receive:blank"), QStringLiteral("  "), output),
            QueueState::failed, QStringLiteral("Zazuv download link is missing.")},
        {"single-file link refused",
            queued_receive(QStringLiteral("relay:receive:single"), QStringLiteral("https://x.test/dl#single=1"),
                files.filePath(QStringLiteral("c.bin"))),
            QueueState::failed, parse_relay_single_link(QStringLiteral("https://x.test/dl#single=1")).error},
        {"download link refused",
            queued_receive(QStringLiteral("relay:receive:bad"), QStringLiteral("https://x.test/dl#dp=%%%"),
                files.filePath(QStringLiteral("d.bin"))),
            QueueState::failed, parse_relay_download_link(QStringLiteral("https://x.test/dl#dp=%%%")).error},
    };
    prepare_receive_runtime();
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.isEmpty());
        ASSERT_TRUE(impl.upsert_relay_queue_record(c.record, true, false));
        EXPECT_FALSE(impl.launch_queued_relay_transfer(c.record.queue_id));
        const Record *after = record(c.record.queue_id);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->state, c.state);
        EXPECT_EQ(after->safe_error_message, c.text);
        EXPECT_TRUE(after->transfer_id.isEmpty());
        const auto stored = h.store.transfer_queue_record(c.record.queue_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.state);
    }
    EXPECT_TRUE(impl.send_runtime.client == nullptr || impl.send_runtime.client->list_transfers().isEmpty());
    EXPECT_TRUE(impl.receive_runtime.client->list_transfers().isEmpty());
    // A failed send names its text in the send error, a directly failed download leaves the
    // receive error alone.
    EXPECT_EQ(impl.state.error, QStringLiteral("Zazuv Dero Zaru authorization is missing. Start this transfer again."));
    EXPECT_TRUE(impl.state.receive_error.isEmpty());
}

TEST_F(AgentRelayLaunch, HeldBackRecordsAreNotLaunchedAndStayQueued)
{
    auto &impl = h.impl();
    const QString output = files.filePath(QStringLiteral("same.bin"));
    const QString link = QStringLiteral("https://x.test/dl#dp=abc");
    Record first = queued_receive(QStringLiteral("relay:receive:one"), link, output);
    Record second = queued_receive(QStringLiteral("relay:receive:two"), link, output);
    Record cloud = queued_receive(QStringLiteral("relay:receive:cloud"), link, files.filePath(QStringLiteral("c.bin")));
    cloud.payload_json = vorlen::desktop::agent_detail::compact_json(
        QJsonObject{{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
            {QStringLiteral("output_path"), cloud.queue_id}});
    Record history = queued_send(QStringLiteral("relay:send:history"), write_file(QStringLiteral("h.bin"), 64));
    QJsonObject history_payload = vorlen::desktop::agent_detail::json_object_from_compact(history.payload_json);
    history_payload.insert(QStringLiteral("history_only"), true);
    history.payload_json = vorlen::desktop::agent_detail::compact_json(history_payload);
    Record interrupted = queued_send(
        desktop_relay_transfer_queue_id_for_resume(RelayTransferDirection::send, QStringLiteral("server-1")),
        write_file(QStringLiteral("i.bin"), 64));
    interrupted.resume_id = QStringLiteral("server-1");
    for (const Record &r : {cloud, history, interrupted}) {
        ASSERT_TRUE(impl.upsert_relay_queue_record(r, true, false));
        ASSERT_NE(record(r.queue_id), nullptr) << r.queue_id.toStdString();
    }

    // Two receives into one output both wait while the other is not finished (the queue's
    // de-duplication keeps them apart too; the guard is read here on its own).
    impl.state.relay_queue_records.push_back(first);
    impl.state.relay_queue_records.push_back(second);
    EXPECT_TRUE(impl.relay_receive_queue_launch_has_conflict(first));
    EXPECT_TRUE(impl.relay_receive_queue_launch_has_conflict(second));
    EXPECT_FALSE(impl.relay_receive_queue_launch_has_conflict(cloud));
    impl.state.relay_queue_records.back().state = QueueState::failed;
    EXPECT_FALSE(impl.relay_receive_queue_launch_has_conflict(first));
    Record unnamed = first;
    unnamed.payload_json.clear();
    EXPECT_FALSE(impl.relay_receive_queue_launch_has_conflict(unnamed));
    impl.state.relay_queue_records.pop_back();
    impl.state.relay_queue_records.pop_back();

    for (const Record &r : {cloud, history}) {
        SCOPED_TRACE(r.queue_id.toStdString());
        EXPECT_FALSE(impl.launch_queued_relay_transfer(r.queue_id));
        EXPECT_EQ(record(r.queue_id)->state, QueueState::queued);
        EXPECT_TRUE(record(r.queue_id)->safe_error_message.isEmpty());
    }
    // An interrupted record never starts over: without its resume row it fails for the user.
    EXPECT_FALSE(impl.launch_queued_relay_transfer(interrupted.queue_id));
    EXPECT_EQ(record(interrupted.queue_id)->state, QueueState::failed);
    EXPECT_EQ(record(interrupted.queue_id)->safe_error_message, QStringLiteral("Zazuv resume state is missing."));
    EXPECT_TRUE(impl.receive_runtime.client == nullptr || impl.receive_runtime.client->list_transfers().isEmpty());
    EXPECT_TRUE(impl.send_runtime.client == nullptr || impl.send_runtime.client->list_transfers().isEmpty());
    EXPECT_FALSE(impl.launch_queued_relay_transfer(QStringLiteral("relay:receive:unknown")));
}

TEST_F(AgentRelayLaunch, AQueuedRecordWhoseTransferIsStillLiveIsResumedNotStartedAgain)
{
    auto &impl = h.impl();
    impl.session_client = nullptr;
    RelayClient &client = h.install_client(DesktopTransferQueueDirection::receive);
    StartRelayReceiveRequest request;
    request.download_link = QStringLiteral("https://x.test/dl#dp=abc");
    request.output_path = files.filePath(QStringLiteral("live.bin"));
    const auto transfer = client.start_receive(request);
    ASSERT_TRUE(transfer);
    for (auto type : {RelayTransportEventType::connecting, RelayTransportEventType::transfer_started}) {
        RelayTransportEvent event;
        event.type = type;
        ASSERT_TRUE(transfer->apply_transport_event(event));
    }
    ASSERT_TRUE(client.pause_transfer(transfer->id()));
    Record r = queued_receive(QStringLiteral("relay:receive:live"), QString(), request.output_path);
    r.transfer_id = transfer->id();
    ASSERT_TRUE(impl.upsert_relay_queue_record(r, true, false));

    EXPECT_TRUE(impl.launch_queued_relay_transfer(QStringLiteral(" relay:receive:live ")));
    EXPECT_EQ(record(r.queue_id)->state, QueueState::running);
    EXPECT_EQ(record(r.queue_id)->transfer_id, transfer->id());
    EXPECT_EQ(client.list_transfers().size(), 1);
    EXPECT_NE(transfer->snapshot().state, RelayTransferState::paused);
}

TEST_F(AgentRelayLaunch, GuardsFailAndLoadTheDeroZaruCode)
{
    auto &impl = h.impl();
    Record receive = queued(QStringLiteral("relay:receive:g"), DesktopTransferQueueDirection::receive, {});
    EXPECT_FALSE(impl.fail_relay_queue_record(receive, QStringLiteral("  ")));
    const Record *failed = record(receive.queue_id);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->state, QueueState::failed);
    EXPECT_EQ(failed->safe_error_message, QStringLiteral("Could not start the Zazuv transfer."));
    EXPECT_GT(failed->completed_at, 0);
    EXPECT_EQ(impl.state.receive_error, QStringLiteral("Could not start the Zazuv transfer."));
    EXPECT_TRUE(impl.state.error.isEmpty());
    Record send = queued(QStringLiteral("relay:send:g"), DesktopTransferQueueDirection::send, {});
    EXPECT_FALSE(impl.fail_relay_queue_record(send, QStringLiteral(" Broken. ")));
    EXPECT_EQ(impl.state.error, QStringLiteral("Broken."));
    EXPECT_EQ(record(send.queue_id)->safe_error_message, QStringLiteral("Broken."));

    const QJsonObject plain;
    const QJsonObject dero{{QStringLiteral("use_dero_zaru"), true}};
    QString error;
    ASSERT_TRUE(secrets.write_text(QStringLiteral("vf_relay_dero_zaru_auth:ok"), QStringLiteral(" c0de "), &error));
    ASSERT_TRUE(secrets.write_text(QStringLiteral("vf_relay_dero_zaru_auth:blank"), QStringLiteral("   "), &error));
    struct Case
    {
        const char *name;
        QString secret_ref;
        QJsonObject payload;
        bool secure_store;
        bool ok;
        QString code;
        QString text;
    };
    const std::vector<Case> cases = {
        {"no pass, no store", QString(), plain, false, true, QString(), QString()},
        {"no reference", QStringLiteral("  "), dero, true, false, QString(),
            QStringLiteral("Zazuv Dero Zaru authorization is missing. Start this transfer again.")},
        {"no store", QStringLiteral("vf_relay_dero_zaru_auth:ok"), dero, false, false, QString(),
            QStringLiteral("Secure storage is required for Zazuv Dero Zaru transfers.")},
        {"blank secret", QStringLiteral("vf_relay_dero_zaru_auth:blank"), dero, true, false, QString(),
            QStringLiteral("Zazuv Dero Zaru authorization is missing.")},
        {"missing secret", QStringLiteral("vf_relay_dero_zaru_auth:none"), dero, true, false, QString(),
            QStringLiteral("Zazuv Dero Zaru authorization is missing.")},
        {"stored code", QStringLiteral("vf_relay_dero_zaru_auth:ok"), dero, true, true, QStringLiteral("c0de"), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        impl.secure_store = c.secure_store ? &secrets : nullptr;
        Record r = send;
        r.secret_ref = c.secret_ref;
        QString code = QStringLiteral("stale");
        QString text = QStringLiteral("stale");
        EXPECT_EQ(impl.load_dero_zaru_auth_code(r, c.payload, &code, &text), c.ok);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_FALSE(impl.load_dero_zaru_auth_code(send, dero, nullptr, &error));

    // A child mapping needs a transfer, a bundle and a child; a second one replaces the first.
    RelayClient &client = h.install_client(DesktopTransferQueueDirection::send);
    StartRelaySendRequest request;
    const auto transfer = client.start_send(request);
    ASSERT_TRUE(transfer);
    impl.install_bundle_child_mapping(transfer, QStringLiteral("relay:send:b"), QStringLiteral(" "));
    EXPECT_FALSE(impl.bundle_child_runtimes.contains(transfer->id()));
    impl.install_bundle_child_mapping(nullptr, QStringLiteral("relay:send:b"), QStringLiteral("c1"));
    EXPECT_TRUE(impl.bundle_child_runtimes.isEmpty());
    impl.install_bundle_child_mapping(transfer, QStringLiteral("relay:send:b"), QStringLiteral("c1"));
    impl.install_bundle_child_mapping(transfer, QStringLiteral("relay:send:b"), QStringLiteral("c2"));
    EXPECT_EQ(impl.bundle_child_runtimes.value(transfer->id()),
        std::make_pair(QStringLiteral("relay:send:b"), QStringLiteral("c2")));

    // The bundle stop check: gone or stopped bundles stop.
    EXPECT_TRUE(impl.relay_bundle_launch_stopped(QStringLiteral("relay:send:b")));
    Record bundle = queued(QStringLiteral("relay:send:b"), DesktopTransferQueueDirection::send,
        QJsonObject{{QStringLiteral("bundle"), true}});
    ASSERT_TRUE(impl.upsert_relay_queue_record(bundle, true, false));
    EXPECT_FALSE(impl.relay_bundle_launch_stopped(QStringLiteral(" relay:send:b ")));
    bundle.payload_json = vorlen::desktop::agent_detail::compact_json(
        QJsonObject{{QStringLiteral("bundle"), true}, {QStringLiteral("bundle_cancel_pending"), true}});
    ASSERT_TRUE(impl.upsert_relay_queue_record(bundle, true, false));
    EXPECT_TRUE(impl.relay_bundle_launch_stopped(QStringLiteral("relay:send:b")));
}

} // namespace
