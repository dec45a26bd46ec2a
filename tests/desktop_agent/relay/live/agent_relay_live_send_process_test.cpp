// A live send from one real agent to another through the devservice's relay, driven over IPC
// as the window drives it.

#include "../agent_relay_process_harness.h"

namespace {

using namespace vf::relay_process_test;

TEST_F(RelayAgents, ALiveSendArrivesWholeAndLeavesNothingBehind)
{
    const qint64 size = 24 * kMiB;
    const QString source = write_random_file(QStringLiteral("holiday.bin"), size, 24);
    const QByteArray digest = sha256_of(source);
    // The name the service keeps for the receiver, as the window passes it.
    const Side sent = begin_send(source, {{QStringLiteral("history_file_name"), QStringLiteral("holiday.bin")}});
    const QString link = wait_for_share_link(sent);
    ASSERT_FALSE(link.isEmpty());

    const ipc::RpcResponse looked_up = receiver->request(
        QStringLiteral("relay.fetchDownloadMetadata"), {{QStringLiteral("download_link"), link}});
    ASSERT_TRUE(looked_up.valid && looked_up.ok) << looked_up.local_error.toStdString();
    const QJsonObject metadata = looked_up.result.value(u"download_metadata").toObject();
    ASSERT_TRUE(metadata.value(u"ok").toBool()) << metadata.value(u"error").toString().toStdString();
    EXPECT_EQ(metadata.value(u"file_name").toString(), QStringLiteral("holiday.bin"));
    EXPECT_EQ(metadata.value(u"file_size").toInteger(), size);

    const QString output = files.filePath(QStringLiteral("received/holiday.bin"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(output).path()));
    const Side received = begin_receive(link, output);
    ASSERT_TRUE(wait_for_completion(sent, received));

    EXPECT_EQ(sha256_of(output), digest);
    EXPECT_EQ(sender->stored_relay_rows().size(), 1u);
    EXPECT_EQ(receiver->stored_relay_rows().size(), 1u);
    EXPECT_TRUE(wait_for_no_leftovers());
}

} // namespace
