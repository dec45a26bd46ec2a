// The service stopped in the middle of a live transfer and started again over its kept state,
// on the same port, as `scripts/run --keep` brings it back: both agents resume the transfer at
// its last staking point and the file arrives whole. And a receive the service refuses for good
// leaves no partial file behind.

#include "agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

class RelayAgentsKeptService : public RelayAgents
{
protected:
    RelayAgentsKeptService()
        : RelayAgents(true)
    {
    }
};

// Only the service stops, or everything quits as `scripts/run` does and comes back.
class RelayAgentsKeptServiceQuit : public RelayAgentsKeptService,
                                   public ::testing::WithParamInterface<bool>
{
};

TEST_P(RelayAgentsKeptServiceQuit, LiveTransferResumesAfterTheKeptServiceRestartsMidStream)
{
    const bool agents_quit_too = GetParam();
    hold_receiver_data_at(kHeldBytes);
    const QString source = write_random_file(QStringLiteral("kept.bin"), 16 * kMiB, 51);
    const QByteArray digest = sha256_of(source);
    const Side sent = begin_send(source);
    const QString output = files.filePath(QStringLiteral("received/kept.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).path()));
    const Side received = begin_receive(wait_for_share_link(sent), output);
    const QString transfer_id = wait_for_server_transfer_id(sent);
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));

    QString error;
    if (agents_quit_too) {
        for (RelayAgentProcess *agent : {sender.get(), receiver.get()})
            ASSERT_TRUE(agent->stop(&error)) << error.toStdString();
    }
    ASSERT_TRUE(restart_service());
    if (agents_quit_too) {
        start(*sender);
        start(*receiver);
    }

    ASSERT_TRUE(wait_for_completion(sent, received))
        << QJsonDocument(host.service().relay_transfer(transfer_id)).toJson().toStdString()
        << QJsonDocument(host.service().relay_log(transfer_id)).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(sha256_of(output), digest);
    // Both came back to the stream the kept state held, not to a new one from 0.
    EXPECT_TRUE(resumed_past_zero(transfer_id));
    EXPECT_TRUE(wait_for_no_leftovers());
}

INSTANTIATE_TEST_SUITE_P(ServiceOrEverything, RelayAgentsKeptServiceQuit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? std::string("AgentsQuitToo") : std::string("ServiceOnly");
                         });

// The service comes back over a state that lost its relay sessions, as one written before
// they were kept: it refuses the receiver's resume for good, so nothing of the partial download
// stays in the destination folder.
TEST_F(RelayAgentsKeptService, ReceiveRefusedForGoodLeavesNoPartialFileInTheFolder)
{
    hold_receiver_data_at(kHeldBytes);
    const QString source = write_random_file(QStringLiteral("refused.bin"), 16 * kMiB, 52);
    const Side sent = begin_send(source);
    const QString folder = files.filePath(QStringLiteral("refused"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const Side received = begin_receive(wait_for_share_link(sent), folder + QStringLiteral("/refused.bin"));
    const QString transfer_id = wait_for_server_transfer_id(sent);
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));
    ASSERT_FALSE(partial_files().isEmpty());

    const QString state_path = service_state.filePath(QStringLiteral("state.json"));
    const auto forget_relay = kept_state_prepare(service_state.path());
    ASSERT_TRUE(host.restart([&](vorlen::devservice::DevService &service) {
        QFile file(state_path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QJsonObject state = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        state.remove(QStringLiteral("relay"));
        state.insert(QStringLiteral("version"), 1);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(QJsonDocument(state).toJson()) <= 0)
            return false;
        file.close();
        return forget_relay(service);
    }));

    ASSERT_TRUE(wait_for_state(received, DesktopTransferQueueState::failed))
        << describe(received) << relay_log_lines(*receiver);
    const auto folder_entries = [&] {
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    EXPECT_TRUE(receiver->wait_for([&] { return folder_entries().isEmpty() && partial_files().isEmpty(); }, kWaitMs))
        << folder_entries().join(QStringLiteral(", ")).toStdString() << " / "
        << partial_files().join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(receiver->wait_for([&] { return receiver->stored_resume_records().empty(); }, kWaitMs));
}

} // namespace
