// The service stopped in the middle of a live transfer and started again over its kept state,
// on the same port, as `scripts/run --keep` brings it back: both agents resume the transfer at
// its last staking point and the file arrives whole.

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

TEST_F(RelayAgentsKeptService, LiveTransferResumesAfterTheKeptServiceRestartsMidStream)
{
    hold_receiver_data_at(kHeldBytes);
    const QString source = write_random_file(QStringLiteral("kept.bin"), 16 * kMiB, 51);
    const QByteArray digest = sha256_of(source);
    const Side sent = begin_send(source);
    const QString output = files.filePath(QStringLiteral("received/kept.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).path()));
    const Side received = begin_receive(wait_for_share_link(sent), output);
    const QString transfer_id = wait_for_server_transfer_id(sent);
    ASSERT_TRUE(wait_for_hold_after_a_staking_point(transfer_id));

    ASSERT_TRUE(restart_service());

    ASSERT_TRUE(wait_for_completion(sent, received));
    EXPECT_EQ(sha256_of(output), digest);
    // Both came back to the stream the kept state held, not to a new one from 0.
    EXPECT_TRUE(resumed_past_zero(transfer_id));
    EXPECT_TRUE(wait_for_no_leftovers());
}

} // namespace
