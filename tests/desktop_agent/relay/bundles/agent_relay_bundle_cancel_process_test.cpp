// A running bundle send cancelled over IPC between two real agents: its children stop at once,
// its row waits for the service to confirm the cancel, and only then lets go of the bundle's
// secret and its Dero Zaru.

#include "../agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

constexpr qint64 kChildBytes = 3 * kMiB;
const QString kReleases = QStringLiteral("/api/v1/release-fp-auth-code");

class RelayAgentsBundleCancel : public RelayAgents
{
protected:
    // Several loose files as one bundle paid with the Dero Zaru "7", as the window sends them.
    static QJsonObject bundle_params(const QStringList &paths)
    {
        QJsonObject params = bundle_files_params(paths);
        params.insert(QStringLiteral("use_dero_zaru"), true);
        params.insert(QStringLiteral("dero_zaru_id"), QStringLiteral("7"));
        return params;
    }

    // The side's one stored row; empty when it has none or several.
    static std::optional<DesktopTransferQueueRecord> stored_row(const Side &side)
    {
        const std::vector<DesktopTransferQueueRecord> rows = new_rows(side);
        if (rows.size() != 1)
            return std::nullopt;
        return rows.front();
    }

    static QJsonObject payload_of(const DesktopTransferQueueRecord &row)
    {
        return QJsonDocument::fromJson(row.payload_json.toUtf8()).object();
    }

    QStringList bundle_secrets() const { return sender->secret_keys(QStringLiteral("vf_relay_bundle:")); }
};

TEST_F(RelayAgentsBundleCancel, RunningSendStopsItsChildrenRetriesUntilTheServiceConfirmsThenLetsGo)
{
    // The plan allows less than one file; the pass allows the bundle.
    host.service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Free")},
                                                {QStringLiteral("max_file_size"), QString::number(kMiB)},
                                                {QStringLiteral("resume_enabled"), true},
                                                {QStringLiteral("max_concurrent_relay_streams"), 2}});
    host.service().set_file_passes(
        QString(), QStringLiteral(R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                       .arg(64 * kMiB)
                       .toUtf8());
    refresh_limits();
    const QStringList sources{write_random_file(QStringLiteral("first.bin"), kChildBytes, 71),
                              write_random_file(QStringLiteral("second.bin"), kChildBytes, 72)};

    Side sent = side_of(*sender);
    const ipc::RpcResponse begun = sender->request(QStringLiteral("relay.beginSend"), bundle_params(sources));
    ASSERT_TRUE(begun.valid && begun.ok) << begun.local_error.toStdString();
    ASSERT_TRUE(begun.result.value(u"ok").toBool()) << begun.result.value(u"relay")[u"error"].toString().toStdString();
    ASSERT_TRUE(wait_for_one_new_row(sent));
    const QString link = wait_for_bundle_link(sent);
    ASSERT_FALSE(link.isEmpty());
    const std::optional<DesktopTransferQueueRecord> admitted = stored_row(sent);
    ASSERT_TRUE(admitted);
    const QJsonObject admitted_payload = payload_of(*admitted);
    ASSERT_FALSE(admitted_payload.value(u"dero_zaru_reservation_id").toString().isEmpty());
    const QJsonObject safe_state = admitted_payload.value(u"bundle_safe_state").toObject();
    const QString bundle_id = safe_state.value(u"bundle_id").toString();
    QStringList children;
    for (const QJsonValue &child : safe_state.value(u"children").toArray())
        children.append(child[u"child_id"].toString());
    ASSERT_EQ(children.size(), 2);
    ASSERT_EQ(bundle_secrets(), QStringList{QStringLiteral("vf_relay_bundle:") + bundle_id});

    // Both children stand still mid-file at the broker, their sockets open.
    for (const QString &child : children) {
        vorlen::devservice::DevRelaySocketFault hold;
        hold.transfer_id = child;
        hold.side = QStringLiteral("receiver");
        hold.action = QStringLiteral("hold");
        hold.at_wire_byte = kMiB;
        host.service().add_relay_fault(hold);
    }
    const QString destination = files.filePath(QStringLiteral("inbox"));
    ASSERT_TRUE(QDir().mkpath(destination));
    Side received = side_of(*receiver);
    const ipc::RpcResponse receiving = receiver->request(
        QStringLiteral("relay.beginBundleReceive"),
        {{QStringLiteral("download_link"), link}, {QStringLiteral("destination_directory"), destination}});
    ASSERT_TRUE(receiving.valid && receiving.ok && receiving.result.value(u"ok").toBool())
        << receiving.result.value(u"relay")[u"receive_error"].toString().toStdString();
    ASSERT_TRUE(wait_for_one_new_row(received));
    const auto child_state = [&](const QString &child) { return host.service().relay_transfer(child); };
    ASSERT_TRUE(sender->wait_for([&] {
        for (const QString &child : children) {
            const QJsonObject state = child_state(child);
            if (!state.value(u"faults_consumed").toArray().contains(QStringLiteral("hold"))
                || !state.value(u"sender_attached").toBool())
                return false;
        }
        return true;
    }, kWaitMs)) << describe(sent) << relay_log_lines(*sender);

    // The service refuses the first cancel and carries out the second; each answer waits until
    // the test has looked at the row before it.
    const QString cancel_path = QStringLiteral("/api/v1/relay-bundles/%1/cancel").arg(bundle_id);
    vorlen::devservice::DevFault refused;
    refused.status = 503;
    refused.hold_after_bytes = 0;
    host.service().queue_fault(cancel_path, refused);
    vorlen::devservice::DevFault confirmed;
    confirmed.hold_after_bytes = 0;
    host.service().queue_fault(cancel_path, confirmed);
    const auto cancel_requests = [&] { return host.service().requests_to(cancel_path).size(); };

    // Sent without waiting: the agent may ask the service before it answers.
    const QString cancel = sender->send(QStringLiteral("transferQueue.cancel"),
                                        {{QStringLiteral("queue_id"), queue_id_of(sent)}});
    ASSERT_TRUE(sender->wait_for([&] { return cancel_requests() == 1; }, kWaitMs)) << describe(sent);
    // Only the sender itself can have let go of its children: the service cancelled nothing yet.
    EXPECT_TRUE(sender->wait_for([&] {
        for (const QString &child : children) {
            if (child_state(child).value(u"sender_attached").toBool(true))
                return false;
        }
        return true;
    }, kWaitMs)) << "a child still sends";

    host.service().release_held();
    const std::optional<ipc::RpcResponse> answer = sender->response(cancel, kWaitMs);
    ASSERT_TRUE(answer && answer->valid && answer->ok);
    EXPECT_TRUE(answer->result.value(u"ok").toBool());
    ASSERT_TRUE(sender->wait_for([&] { return cancel_requests() == 2; }, kWaitMs))
        << cancel_requests() << " cancel requests" << describe(sent);
    {
        SCOPED_TRACE("refused once, the second answer not yet in");
        const std::optional<DesktopTransferQueueRecord> waiting = stored_row(sent);
        ASSERT_TRUE(waiting);
        EXPECT_EQ(waiting->state, DesktopTransferQueueState::retrying);
        EXPECT_EQ(waiting->safe_error_message, QStringLiteral("Zazuv bundle cancellation is pending."));
        const QJsonObject payload = payload_of(*waiting);
        EXPECT_TRUE(payload.value(u"bundle_cancel_pending").toBool());
        for (const QJsonValue &child : payload.value(u"bundle_safe_state")[u"children"].toArray())
            EXPECT_EQ(child[u"state"].toString(), QStringLiteral("cancelled"));
        EXPECT_TRUE(sender->wait_for([&] { return row_state(sent) == u"retrying"; }, kWaitMs)) << describe(sent);
        EXPECT_EQ(bundle_secrets(), QStringList{QStringLiteral("vf_relay_bundle:") + bundle_id});
        EXPECT_TRUE(host.service().requests_to(kReleases).isEmpty());
    }

    host.service().release_held();
    ASSERT_TRUE(sender->wait_for([&] {
        const std::optional<DesktopTransferQueueRecord> row = stored_row(sent);
        return row && row->state == DesktopTransferQueueState::cancelled && row_state(sent) == u"cancelled";
    }, kWaitMs)) << describe(sent) << relay_log_lines(*sender);
    EXPECT_TRUE(sender->wait_for([&] { return bundle_secrets().isEmpty(); }, kWaitMs)) << bundle_secrets().join(u',').toStdString();
    EXPECT_TRUE(sender->wait_for([&] { return !host.service().requests_to(kReleases).isEmpty(); }, kWaitMs));
    EXPECT_EQ(cancel_requests(), 2);

    // The user clears the cancelled row; the receiver's, cut off by the service, is cancelled
    // and goes too. Nothing of the bundle is left on either side.
    const ipc::RpcResponse cleared = sender->request(QStringLiteral("transferQueue.clearCompleted"));
    ASSERT_TRUE(cleared.valid && cleared.ok && cleared.result.value(u"ok").toBool());
    EXPECT_TRUE(sender->wait_for([&] { return new_rows(sent).empty() && !row_of(sent); }, kWaitMs)) << describe(sent);
    const ipc::RpcResponse ended = receiver->request(QStringLiteral("transferQueue.cancel"),
                                                     {{QStringLiteral("queue_id"), queue_id_of(received)}});
    ASSERT_TRUE(ended.valid && ended.ok && ended.result.value(u"ok").toBool()) << describe(received);
    EXPECT_TRUE(receiver->wait_for([&] { return new_rows(received).empty(); }, kWaitMs))
        << describe(received) << relay_log_lines(*receiver);
    EXPECT_TRUE(wait_for_no_leftovers());
    EXPECT_TRUE(QDir(destination).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_EQ(host.service().requests_to(kReleases).size(), 1);
}

} // namespace
