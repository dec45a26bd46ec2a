// A sender quit gracefully while one send streams, one waits paused by the user and one waits
// for the stream slot, then started again on the same profile: each row comes back once, as it
// was left, and every transfer still arrives whole. And a quit with both ends of a transfer
// streaming in one agent, the teardown a VF_SANITIZE=address build checks.

#include "agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

class RelayAgentsRestarted : public RelayAgents
{
protected:
    struct Sent
    {
        QString name;
        QString output;
        QByteArray digest;
    };

    Sent write_send(const QString &name, qint64 size, quint32 seed)
    {
        Sent sent;
        sent.name = name;
        const QString source = write_random_file(name, size, seed);
        sent.digest = sha256_of(source);
        sent.output = files.filePath(QStringLiteral("received/") + name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(sent.output).path()));
        begin_send(source);
        return sent;
    }

    // The sender's rows are told apart by their file's name, whatever their queue ids.
    std::optional<QJsonObject> sender_row(const Sent &sent) const
    {
        std::optional<QJsonObject> found;
        for (const QJsonValue &row : sender->queue_rows()) {
            if (row[u"display_name"].toString() != sent.name)
                continue;
            if (found)
                return std::nullopt;
            found = row.toObject();
        }
        return found;
    }

    std::vector<DesktopTransferQueueRecord> stored_sender_rows(const Sent &sent) const
    {
        std::vector<DesktopTransferQueueRecord> rows;
        for (const DesktopTransferQueueRecord &row : sender->stored_relay_rows()) {
            if (row.display_name == sent.name)
                rows.push_back(row);
        }
        return rows;
    }

    // Exactly one row for the file, in one of `states` both in the snapshot and on disk.
    ::testing::AssertionResult wait_for_sender_state(const Sent &sent,
                                                     const QList<DesktopTransferQueueState> &states)
    {
        const bool reached = sender->wait_for([&] {
            const std::optional<QJsonObject> row = sender_row(sent);
            const std::vector<DesktopTransferQueueRecord> stored = stored_sender_rows(sent);
            return row && stored.size() == 1 && states.contains(stored.front().state)
                   && row->value(u"state").toString()
                          == vorlen::desktop::desktop_transfer_queue_state_to_string(stored.front().state);
        }, kWaitMs);
        if (reached)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << sent.name.toStdString() << " not as expected: "
                                             << describe(Side{sender.get(), {}});
    }
    ::testing::AssertionResult wait_for_sender_state(const Sent &sent, DesktopTransferQueueState state)
    {
        return wait_for_sender_state(sent, QList<DesktopTransferQueueState>{state});
    }

    QString wait_for_share_link(const Sent &sent)
    {
        QString link;
        EXPECT_TRUE(sender->wait_for([&] {
            const std::optional<QJsonObject> row = sender_row(sent);
            const QString id = row ? row->value(u"transfer_id").toString() : QString();
            for (const QJsonValue &transfer : sender->transfers()) {
                if (!id.isEmpty() && transfer[u"transfer_id"].toString() == id)
                    link = transfer[u"share_url"].toString();
            }
            return !link.isEmpty();
        }, kWaitMs)) << "no share link for " << sent.name.toStdString() << ": "
                     << describe(Side{sender.get(), {}}) << relay_log_lines(*sender);
        return link;
    }

    // The receive of `sent` runs to completion on the receiver; the sender's row completes too.
    void receive_whole(const Sent &sent)
    {
        SCOPED_TRACE(sent.name.toStdString());
        const Side received = begin_receive(wait_for_share_link(sent), sent.output);
        ASSERT_TRUE(wait_for_state(received, DesktopTransferQueueState::completed))
            << describe(received) << relay_log_lines(*receiver);
        ASSERT_TRUE(wait_for_sender_state(sent, DesktopTransferQueueState::completed));
        EXPECT_EQ(sha256_of(sent.output), sent.digest);
    }
};

TEST_F(RelayAgentsRestarted, GracefulRestartRestoresRunningPausedAndQueuedRowsOnceAndEachArrivesWhole)
{
    // One stream at a time for the account's plan.
    set_free_plan_streams(1);
    // The running send: the broker holds its data past the receiver's first staking point.
    hold_receiver_data_at(kHeldBytes);
    const Sent running = write_send(QStringLiteral("running.bin"), 16 * kMiB, 31);
    const Side running_received = begin_receive(wait_for_share_link(running), running.output);
    const std::optional<QJsonObject> running_row = sender_row(running);
    ASSERT_TRUE(running_row);
    const QString running_queue_id = running_row->value(u"queue_id").toString();
    const QString transfer_id = wait_for_server_transfer_id(Side{sender.get(), {}});
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));
    // Restored rows are tried by creation second, then by queue id: a later row created in the
    // same second could take the one stream first and keep the interrupted send waiting.
    const qint64 running_created = stored_sender_rows(running).front().created_at;
    ASSERT_TRUE(sender->wait_for([&] { return QDateTime::currentSecsSinceEpoch() > running_created; }, kWaitMs));

    // These two wait behind it for the stream.
    const Sent paused = write_send(QStringLiteral("paused.bin"), 4 * kMiB, 32);
    ASSERT_TRUE(wait_for_sender_state(paused, DesktopTransferQueueState::queued));
    const ipc::RpcResponse pause = sender->request(
        QStringLiteral("transferQueue.pause"),
        {{QStringLiteral("queue_id"), sender_row(paused)->value(u"queue_id").toString()}});
    ASSERT_TRUE(pause.valid && pause.ok && pause.result.value(u"ok").toBool());
    ASSERT_TRUE(wait_for_sender_state(paused, DesktopTransferQueueState::paused));
    const Sent queued = write_send(QStringLiteral("queued.bin"), 4 * kMiB, 33);
    ASSERT_TRUE(wait_for_sender_state(queued, DesktopTransferQueueState::queued));
    const QString paused_queue_id = stored_sender_rows(paused).front().queue_id;

    QString error;
    ASSERT_TRUE(sender->stop(&error)) << error.toStdString();
    // Quit, the running send is stored as interrupted: nothing marks it finished.
    ASSERT_EQ(stored_sender_rows(running).size(), 1u);
    EXPECT_FALSE(vorlen::desktop::desktop_transfer_queue_state_is_terminal(stored_sender_rows(running).front().state));
    start(*sender);
    refresh_limits();

    // Each row once: the paused one paused with its message under the id it had, the queued
    // and the running one back to be scheduled without the user, the running one from its
    // resume state (the broker's log below). Whether they still wait or already run depends on
    // when the broker lets the running one go on.
    ASSERT_TRUE(wait_for_sender_state(paused, DesktopTransferQueueState::paused));
    const DesktopTransferQueueRecord paused_row = stored_sender_rows(paused).front();
    EXPECT_TRUE(paused_row.user_paused);
    EXPECT_EQ(paused_row.queue_id, paused_queue_id);
    EXPECT_EQ(paused_row.safe_error_message, QStringLiteral("Paused after app restart."));
    EXPECT_EQ(sender_row(paused)->value(u"safe_error_message").toString(), paused_row.safe_error_message);
    const QList<DesktopTransferQueueState> scheduled{DesktopTransferQueueState::queued,
                                                     DesktopTransferQueueState::running,
                                                     DesktopTransferQueueState::completed};
    for (const Sent *sent : {&queued, &running}) {
        ASSERT_TRUE(wait_for_sender_state(*sent, scheduled));
        EXPECT_FALSE(stored_sender_rows(*sent).front().user_paused);
    }
    EXPECT_EQ(stored_sender_rows(running).front().queue_id, running_queue_id);
    EXPECT_EQ(sender->stored_relay_rows().size(), 3u);

    host.service().release_relay();
    ASSERT_TRUE(wait_for_state(running_received, DesktopTransferQueueState::completed))
        << describe(running_received) << relay_log_lines(*receiver);
    ASSERT_TRUE(wait_for_sender_state(running, DesktopTransferQueueState::completed));
    EXPECT_EQ(sha256_of(running.output), running.digest);
    EXPECT_TRUE(resumed_past_zero(transfer_id));

    // The queued send takes the freed slot; the paused one waits for the user.
    ASSERT_NO_FATAL_FAILURE(receive_whole(queued));
    EXPECT_TRUE(wait_for_sender_state(paused, DesktopTransferQueueState::paused));
    const ipc::RpcResponse resume = sender->request(
        QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), paused_queue_id}});
    ASSERT_TRUE(resume.valid && resume.ok && resume.result.value(u"ok").toBool());
    ASSERT_NO_FATAL_FAILURE(receive_whole(paused));

    // None duplicated on either side.
    EXPECT_EQ(sender->stored_relay_rows().size(), 3u);
    EXPECT_EQ(receiver->stored_relay_rows().size(), 3u);
    EXPECT_TRUE(wait_for_no_leftovers());
}

// Finished rows read "0 bytes" with empty bars after a restart: their transfers are gone then,
// and the rows did not keep what they moved. Both ends keep it in the row and publish it.
TEST_F(RelayAgentsRestarted, FinishedRowsKeepTheirSizeAcrossARestartOfBothEnds)
{
    const Sent small = write_send(QStringLiteral("eleven.txt"), 11, 41);
    ASSERT_NO_FATAL_FAILURE(receive_whole(small));
    const auto received_row = [&]() -> std::optional<QJsonObject> {
        for (const QJsonValue &row : receiver->queue_rows())
            if (row[u"state"].toString() == u"completed")
                return row.toObject();
        return std::nullopt;
    };
    // Kept as the rows finish, before any restart.
    ASSERT_TRUE(sender->wait_for([&] {
        const auto row = sender_row(small);
        return row && row->value(u"finished_bytes").toString() == u"11";
    }, kWaitMs)) << describe(Side{sender.get(), {}});
    ASSERT_TRUE(receiver->wait_for([&] {
        const auto row = received_row();
        return row && row->value(u"finished_bytes").toString() == u"11";
    }, kWaitMs)) << describe(Side{receiver.get(), {}});

    QString error;
    ASSERT_TRUE(sender->stop(&error)) << error.toStdString();
    ASSERT_TRUE(receiver->stop(&error)) << error.toStdString();
    start(*sender);
    start(*receiver);
    EXPECT_TRUE(sender->wait_for([&] {
        const auto row = sender_row(small);
        return row && row->value(u"state").toString() == u"completed"
               && row->value(u"finished_bytes").toString() == u"11";
    }, kWaitMs)) << describe(Side{sender.get(), {}});
    EXPECT_TRUE(receiver->wait_for([&] {
        const auto row = received_row();
        return row && row->value(u"finished_bytes").toString() == u"11";
    }, kWaitMs)) << describe(Side{receiver.get(), {}});
}

// One agent sends and receives the same transfer, held by the broker mid-stream, and is quit:
// both transfers wind down before the runtime goes and the agent exits 0, which in a
// VF_SANITIZE=address build also means no sanitizer report.
TEST_F(RelayAgentsRestarted, QuitWithALiveSendAndALiveReceiveRunningExitsCleanly)
{
    hold_receiver_data_at(kHeldBytes);
    const Sent held = write_send(QStringLiteral("both-ends.bin"), 16 * kMiB, 41);
    const QString link = wait_for_share_link(held);
    const QString transfer_id = wait_for_server_transfer_id(Side{sender.get(), {}});
    const ipc::RpcResponse begun =
        sender->request(QStringLiteral("relay.beginReceive"), receive_params(link, held.output));
    ASSERT_TRUE(begun.valid && begun.ok && begun.result.value(u"ok").toBool())
        << begun.result.value(u"relay")[u"receive_error"].toString().toStdString();
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));
    ASSERT_TRUE(sender->wait_for([&] {
        int live = 0;
        for (const QJsonValue &transfer : sender->transfers()) {
            static const QStringList resting{QStringLiteral("queued"), QStringLiteral("paused"),
                                             QStringLiteral("completed"), QStringLiteral("failed"),
                                             QStringLiteral("cancelled")};
            live += resting.contains(transfer[u"state"].toString()) ? 0 : 1;
        }
        return live == 2;
    }, kWaitMs)) << describe(Side{sender.get(), {}});

    QString error;
    EXPECT_TRUE(sender->stop(&error)) << error.toStdString();
}

} // namespace
