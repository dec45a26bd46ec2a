// The user's queue controls over IPC on live transfers between two real agents, the broker
// holding the data where the test needs the transfer to stand still.

#include "agent_relay_process_harness.h"

#include <QLockFile>

namespace {

using namespace vf::relay_process_test;

constexpr qint64 kFileBytes = 16 * kMiB;

class RelayAgentsControlled : public RelayAgents
{
protected:
    struct Live
    {
        Side sent;
        Side received;
        QString transfer_id;
        QString output;
        QByteArray digest;
    };

    // A send and its receive, the broker holding the data after a staking point past 0.
    Live held_transfer(const QString &name, const QJsonObject &extra_send_params = {})
    {
        Live live;
        const QString source = write_random_file(name, kFileBytes, qHash(name));
        live.digest = sha256_of(source);
        live.output = files.filePath(QStringLiteral("received/") + name);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(live.output).path()));
        hold_receiver_data_at(kHeldBytes);
        live.sent = begin_send(source, extra_send_params);
        const QString link = wait_for_share_link(live.sent);
        live.received = begin_receive(link, live.output);
        const QString admitted_id = queue_id_of(live.received);
        EXPECT_FALSE(admitted_id.isEmpty());
        live.transfer_id = wait_for_server_transfer_id(live.sent);
        EXPECT_TRUE(wait_for_hold_after_a_staking_point(live.transfer_id));
        // The receiver's row is bound to the service's transfer id under the id its admission
        // answered: controls keep finding it by that id.
        EXPECT_TRUE(receiver->wait_for([&] {
            const std::vector<DesktopTransferQueueRecord> rows = new_rows(live.received);
            return queue_id_of(live.received) == admitted_id && rows.size() == 1
                   && rows.front().queue_id == admitted_id && rows.front().resume_id == live.transfer_id;
        }, kWaitMs)) << describe(live.received);
        return live;
    }

    // Both rows paused, then the broker attached to neither side, so no byte can move.
    ::testing::AssertionResult pause_both(const Live &live)
    {
        if (control(live.sent, QStringLiteral("relay.pauseTransfer")) != true)
            return ::testing::AssertionFailure() << "the sender's pause was refused: " << describe(live.sent);
        if (control(live.received, QStringLiteral("transferQueue.pause")) != true)
            return ::testing::AssertionFailure() << "the receiver's pause was refused: " << describe(live.received);
        if (!wait_for_state(live.sent, DesktopTransferQueueState::paused)
            || !wait_for_state(live.received, DesktopTransferQueueState::paused))
            return ::testing::AssertionFailure() << describe(live.sent) << describe(live.received)
                                                 << describe_stored(live.sent) << describe_stored(live.received)
                                                 << "\nsender log (end):\n" << log_tail(*sender)
                                                 << "\nreceiver log (end):\n" << log_tail(*receiver);
        const bool quiet = sender->wait_for([&] {
            const QJsonObject state = host.service().relay_transfer(live.transfer_id);
            return !state.value(u"sender_attached").toBool(true)
                   && !state.value(u"receiver_attached").toBool(true);
        }, kWaitMs);
        if (!quiet)
            return ::testing::AssertionFailure()
                   << QJsonDocument(host.service().relay_transfer(live.transfer_id)).toJson().toStdString();
        return ::testing::AssertionSuccess();
    }

    // The last lines an agent logged, for a failure that depends on what it was doing then.
    static std::string log_tail(RelayAgentProcess &agent)
    {
        const QStringList lines = agent.fixture().log_text().split(QLatin1Char('\n'));
        return lines.mid(std::max<qsizetype>(0, lines.size() - 40)).join(QLatin1Char('\n')).toStdString();
    }

    // Holds the lock every new connection to the agent's database takes while it opens, so a
    // control's job waits (at most the store's busy time-out) until release.
    static std::unique_ptr<QLockFile> hold_database_opens(const RelayAgentProcess &agent)
    {
        auto lock = std::make_unique<QLockFile>(agent.state_database_path() + QStringLiteral(".migration-lock"));
        EXPECT_TRUE(lock->tryLock(kWaitMs));
        return lock;
    }
};

TEST_F(RelayAgentsControlled, PausedTransferIsQuietAndResumesFromItsStakingPointThenClears)
{
    const Live live = held_transfer(QStringLiteral("paused.bin"));
    ASSERT_TRUE(pause_both(live));
    const qint64 forwarded_when_paused = host.service().relay_transfer(live.transfer_id).value(u"forwarded").toInteger();
    host.service().release_relay();
    // Released by the broker, the paused sides still move nothing.
    for (RelayAgentProcess *agent : {sender.get(), receiver.get()})
        ASSERT_TRUE(agent->request(QStringLiteral("agent.snapshot")).ok);
    EXPECT_EQ(host.service().relay_transfer(live.transfer_id).value(u"forwarded").toInteger(), forwarded_when_paused);

    ASSERT_EQ(control(live.sent, QStringLiteral("relay.resumeTransfer")), true);
    ASSERT_EQ(control(live.received, QStringLiteral("transferQueue.resume")), true);
    ASSERT_TRUE(wait_for_completion(live.sent, live.received));
    EXPECT_EQ(sha256_of(live.output), live.digest);
    EXPECT_TRUE(resumed_past_zero(live.transfer_id));

    for (RelayAgentProcess *agent : {sender.get(), receiver.get()}) {
        const ipc::RpcResponse cleared = agent->request(QStringLiteral("transferQueue.clearCompleted"));
        ASSERT_TRUE(cleared.valid && cleared.ok);
        EXPECT_TRUE(cleared.result.value(u"ok").toBool());
        EXPECT_TRUE(agent->wait_for([&] { return agent->queue_rows().isEmpty(); }, kWaitMs));
        EXPECT_TRUE(agent->stored_relay_rows().empty());
    }
    EXPECT_TRUE(wait_for_no_leftovers());
    EXPECT_EQ(sha256_of(live.output), live.digest);
}

TEST_F(RelayAgentsControlled, CancelOfAQuiescentDeroZaruTransferReleasesThePassSecretsAndPartial)
{
    // The plan allows less than the file; the pass allows it.
    host.service().set_entitlements(QString(), {{QStringLiteral("plan"), QStringLiteral("Free")},
                                                {QStringLiteral("max_file_size"), QString::number(4 * kMiB)},
                                                {QStringLiteral("resume_enabled"), true},
                                                {QStringLiteral("max_concurrent_relay_streams"), 4}});
    host.service().set_file_passes(
        QString(), QStringLiteral(R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"%1"}])")
                       .arg(64 * kMiB)
                       .toUtf8());
    refresh_limits();
    const Live live = held_transfer(QStringLiteral("passed.bin"), {{QStringLiteral("use_dero_zaru"), true}, {QStringLiteral("dero_zaru_id"), QStringLiteral("7")}});
    ASSERT_TRUE(pause_both(live));
    host.service().release_relay();
    ASSERT_FALSE(partial_files().isEmpty());

    // A second control while the first one's job is still writing is refused.
    {
        const std::unique_ptr<QLockFile> lock = hold_database_opens(*receiver);
        const QString first = receiver->send(QStringLiteral("relay.cancelTransfer"),
                                             {{QStringLiteral("queue_id"), queue_id_of(live.received)}});
        const std::optional<bool> second = control(live.received, QStringLiteral("transferQueue.resume"));
        EXPECT_EQ(second, false);
        lock->unlock();
        const std::optional<ipc::RpcResponse> answer = receiver->response(first, kWaitMs);
        ASSERT_TRUE(answer && answer->valid && answer->ok);
        EXPECT_TRUE(answer->result.value(u"ok").toBool());
    }
    ASSERT_TRUE(wait_for_state(live.received, DesktopTransferQueueState::cancelled));

    const QString releases = QStringLiteral("/api/v1/release-fp-auth-code");
    EXPECT_TRUE(host.service().requests_to(releases).isEmpty());
    ASSERT_EQ(control(live.sent, QStringLiteral("relay.cancelTransfer")), true);
    ASSERT_TRUE(wait_for_state(live.sent, DesktopTransferQueueState::cancelled));
    EXPECT_TRUE(sender->wait_for([&] { return !host.service().requests_to(releases).isEmpty(); }, kWaitMs));
    EXPECT_TRUE(wait_for_no_leftovers());
    EXPECT_FALSE(QFile::exists(live.output));
    EXPECT_EQ(host.service().requests_to(releases).size(), 1);
}

TEST_F(RelayAgentsControlled, ControlMadeStaleBySignOutAnswersFalseAndStillReleasesWhatItEnded)
{
    const QString source = write_random_file(QStringLiteral("stale.bin"), kFileBytes, 7);
    const Side sent = begin_send(source);
    ASSERT_FALSE(wait_for_share_link(sent).isEmpty());
    const QString transfer_id = wait_for_server_transfer_id(sent);
    ASSERT_EQ(control(sent, QStringLiteral("relay.pauseTransfer")), true);
    ASSERT_TRUE(wait_for_state(sent, DesktopTransferQueueState::paused));
    // Quiescent: the paused send has let go of its socket, so a cancel ends it at once.
    ASSERT_TRUE(sender->wait_for([&] {
        return !host.service().relay_transfer(transfer_id).value(u"sender_attached").toBool(true);
    }, kWaitMs));
    ASSERT_FALSE(sender->secret_keys(QStringLiteral("vf_relay_")).isEmpty());

    std::unique_ptr<QLockFile> lock = hold_database_opens(*sender);
    const QString cancel = sender->send(QStringLiteral("relay.cancelTransfer"),
                                        {{QStringLiteral("queue_id"), queue_id_of(sent)}});
    const ipc::RpcResponse out = sender->request(QStringLiteral("auth.signOut"));
    ASSERT_TRUE(out.valid && out.ok);
    lock->unlock();
    const std::optional<ipc::RpcResponse> answer = sender->response(cancel, kWaitMs);
    ASSERT_TRUE(answer && answer->valid && answer->ok);
    EXPECT_FALSE(answer->result.value(u"ok").toBool(true));
    // The job committed the cancelled row; what that row held is let go all the same.
    const std::vector<DesktopTransferQueueRecord> rows = new_rows(sent);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().state, DesktopTransferQueueState::cancelled);
    EXPECT_TRUE(wait_for_no_leftovers());
}

} // namespace
