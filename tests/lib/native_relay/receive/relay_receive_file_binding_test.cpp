// The receive file binding's error paths and the lane's memory, driven on a bare download
// context so each failure is reached without a live socket.

#include "native_relay/transport/relay_transport.h"

#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/receive/relay_receive_cpu_queue.h"
#include "native_relay/receive/relay_receive_file_lane.h"

#include "support/qt_gtest_printers.h"
#include "support/transfer_host_memory_samples.h"
#include "support/wait_until.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vorlen::native {

class RelayReceiveCpuQueueTestAccess
{
public:
    static void give_lane_reservation(RelayReceiveCpuQueue &queue,
        std::shared_ptr<TransferMemoryReservation> reservation)
    {
        queue.job_ = std::move(reservation);
    }
    static bool holds_lane_reservation(const RelayReceiveCpuQueue &queue) { return queue.job_ != nullptr; }
};

} // namespace vorlen::native

namespace vorlen::desktop::relay {

class QWebSocketRelayTransportTestAccess
{
public:
    using Download = QWebSocketRelayTransport::Download;

    static Download context() { return std::make_shared<QWebSocketRelayTransport::DownloadContext>(); }
    static bool ensure(QWebSocketRelayTransport &transport, const Download &context, QString *error)
    {
        return transport.ensure_receive_file(context, true, error, {});
    }
    static bool drain(QWebSocketRelayTransport &transport, const Download &context)
    {
        return transport.drain_receive_file_epoch(context);
    }
    static bool rewind(QWebSocketRelayTransport &transport, const Download &context, qint64 offset)
    {
        return transport.rewind_receive_file(context, offset);
    }
    static bool close(QWebSocketRelayTransport &transport, const Download &context)
    {
        return transport.close_receive_file(context);
    }
    // A cancelled commit hash of this transfer still waiting for its reads to end.
    static void retire_commit_hash(QWebSocketRelayTransport &transport, const QString &transfer_id)
    {
        transport.commit_hash_retirements.push_back({ transfer_id, nullptr });
    }
    static bool commit_hash_retirements_pending(const QWebSocketRelayTransport &transport)
    {
        return !transport.commit_hash_retirements.empty();
    }
};

namespace {

using Access = QWebSocketRelayTransportTestAccess;
using vf::test_support::kGiB;
using vf::test_support::wait_until;

class RelayReceiveFileBindingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        const std::uint64_t total = 16 * kGiB;
        governor = std::make_shared<native::TransferResources>(native::TransferResourceLimits {},
            [=] { return vf::test_support::host_memory(total, total / 10 + 2 * kGiB); });
        RelayClientConfig config;
        config.transfer_resources = governor;
        transport = std::make_unique<QWebSocketRelayTransport>(config);
        request.output_path = dir.filePath(QStringLiteral("out.bin"));
        request.partial_path = dir.filePath(QStringLiteral("out.bin.part"));
        request.commit_mode = 1;
        download = Access::context();
        download->request = request;
        download->transfer = std::make_shared<RelayTransfer>(
            QStringLiteral("receive-1"), request, relay_transfer_retry_policy());
        ASSERT_TRUE(download->transfer->begin_preparing());
    }

    void TearDown() override
    {
        download.reset();
        transport.reset();
    }

    void give_lane()
    {
        download->file_lane = std::make_unique<native::RelayReceiveFileLane>(governor, false, nullptr);
    }

    RelayTransferSnapshot snapshot() const { return download->transfer->snapshot(); }

    QTemporaryDir dir;
    std::shared_ptr<native::TransferResources> governor;
    std::unique_ptr<QWebSocketRelayTransport> transport;
    StartRelayReceiveRequest request;
    Access::Download download;
};

// The share reserved beside the ingress memory goes to the new lane and leaves the queue.
TEST_F(RelayReceiveFileBindingTest, ANewLaneTakesTheQueuesLaneReservation)
{
    download->receive_cpu = std::make_unique<native::RelayReceiveCpuQueue>(governor);
    QObject holder;
    const auto owner = governor->register_owner(&holder, 16);
    ASSERT_TRUE(owner);
    auto reservation = governor->reserve_memory(owner, 65536);
    ASSERT_TRUE(reservation);
    const std::weak_ptr<native::TransferMemoryReservation> watched = reservation;
    native::RelayReceiveCpuQueueTestAccess::give_lane_reservation(*download->receive_cpu, std::move(reservation));

    QString error;
    EXPECT_FALSE(Access::ensure(*transport, download, &error)) << "the lane becomes ready later";
    ASSERT_TRUE(download->file_lane);
    EXPECT_FALSE(native::RelayReceiveCpuQueueTestAccess::holds_lane_reservation(*download->receive_cpu));
    EXPECT_FALSE(watched.expired()) << "the lane holds it";
    download->file_lane.reset();
    EXPECT_TRUE(watched.expired()) << "and lets it go with itself";
}

// An output file whose buffered bytes cannot be written fails the receive instead of closing.
TEST_F(RelayReceiveFileBindingTest, AFailedCloseOfTheOutputFailsTheReceive)
{
    give_lane();
    download->output_file = std::make_unique<QFile>(QStringLiteral("/dev/full"));
    ASSERT_TRUE(download->output_file->open(QIODevice::WriteOnly));
    ASSERT_EQ(download->output_file->write("bytes the device refuses"), 24);

    EXPECT_FALSE(Access::close(*transport, download));
    EXPECT_EQ(snapshot().state, RelayTransferState::failed);
    EXPECT_EQ(snapshot().last_error_category, RelayErrorCategory::local_file_changed);
    EXPECT_EQ(snapshot().safe_error_message, QStringLiteral("Could not close the Zazuv output file."));
}

// A resume answer naming another offset while the lane still rewinds to the first is refused.
TEST_F(RelayReceiveFileBindingTest, AChangedResumeCursorDuringARewindFailsTheReceive)
{
    give_lane();
    download->rewind_pending = true;
    download->rewind_offset = 4096;

    EXPECT_FALSE(Access::rewind(*transport, download, 8192));
    EXPECT_EQ(snapshot().state, RelayTransferState::failed);
    EXPECT_EQ(snapshot().last_error_category, RelayErrorCategory::invalid_transition);
    EXPECT_EQ(snapshot().safe_error_message, QStringLiteral("The Zazuv resume cursor changed during file recovery."));
}

// A new socket waits until this transfer's cancelled commit hash has let go of the file.
TEST_F(RelayReceiveFileBindingTest, ANewEpochWaitsForTheTransfersCommitHashCheck)
{
    Access::retire_commit_hash(*transport, QStringLiteral("receive-1"));
    EXPECT_FALSE(Access::drain(*transport, download));
    EXPECT_FALSE(Access::drain(*transport, download)) << "still held until the check retires";
    ASSERT_TRUE(wait_until([&] { return !Access::commit_hash_retirements_pending(*transport); }, 5000));
    EXPECT_TRUE(Access::drain(*transport, download));

    Access::retire_commit_hash(*transport, QStringLiteral("another"));
    EXPECT_TRUE(Access::drain(*transport, download)) << "another transfer's check does not hold this one";
    EXPECT_NE(snapshot().state, RelayTransferState::failed);
}

} // namespace
} // namespace vorlen::desktop::relay
