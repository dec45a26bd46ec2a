// Timed-out object uploads halve the process-wide upload schedulers, which never grow back (the
// request scheduler only once nothing is in flight): a program of its own, run in this order.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_send_capacity_test {

using desktop::relay::RelayTransferState;
using test::CloudScriptedPeer;
using test::CloudStagingRecords;
using test::CloudTransportHarness;
using test::CloudTransportSend;

constexpr qint64 MiB = 1048576;

class CloudSendCapacity : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(harness.ready()); }
    void TearDown() override { harness.host.service().release_cloud(); }

    CloudTransportSend &prepare(qint64 size, bool background)
    {
        QString error;
        auto made = harness.make_send(size, 1, background, &error);
        EXPECT_TRUE(made) << error.toStdString();
        transport.reset();
        send = std::make_unique<CloudTransportSend>(made.value_or(CloudTransportSend {}));
        staging = std::make_unique<CloudStagingRecords>();
        if (background)
            staging->bind(send->context);
        send->context.diagnostic_overrides = true;
        send->context.upload_retry_scheduler = [this](int delay, std::function<void()> then) {
            delays.push_back(delay);
            QTimer::singleShot(0, std::move(then));
        };
        return *send;
    }

    void run()
    {
        transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        transport->start_send(send->transfer, request);
        least_segments = CloudSegmentScheduler::instance().capacity();
        least_requests = CloudSegmentScheduler::requests().capacity();
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                least_segments = std::min(least_segments, CloudSegmentScheduler::instance().capacity());
                least_requests = std::min(least_requests, CloudSegmentScheduler::requests().capacity());
                const auto &job = transport->current_job();
                return job && job->stopped && transport->is_quiescent(send->transfer->id());
            },
            60000));
        const auto snapshot = send->transfer->snapshot();
        EXPECT_NE(snapshot.state, RelayTransferState::failed) << snapshot.safe_error_message.toStdString();
    }

    bool dev(const char *name, QJsonObject body)
    {
        body.insert(QStringLiteral("transfer_id"), send->admission.transfer_id);
        return peer.call(harness.api, "POST", QStringLiteral("/__dev/cloud/") + QLatin1String(name), {}, body).status
            == 200;
    }

    CloudTransportHarness harness;
    CloudScriptedPeer peer;
    std::unique_ptr<CloudTransportSend> send;
    std::unique_ptr<CloudStagingRecords> staging;
    std::unique_ptr<CloudRelayTransport> transport;
    std::vector<int> delays;
    // The request scheduler is reset once a send has nothing in flight: its lowest point counts.
    std::uint32_t least_segments = 0;
    std::uint32_t least_requests = 0;
};

TEST_F(CloudSendCapacity, TimedOutUploadsHalveTheSchedulersDownToOne)
{
    auto &segments = CloudSegmentScheduler::instance();
    auto &requests = CloudSegmentScheduler::requests();
    ASSERT_EQ(segments.capacity(), 16u);
    ASSERT_EQ(requests.capacity(), 16u);

    // A PUT whose answer outlives the shortened payload deadline: the object is stored, so the
    // edge still confirms it. Only the request scheduler halves.
    prepare(MiB, false);
    send->context.payload_deadline_ms = 300;
    ASSERT_TRUE(dev("hold", { { QStringLiteral("route"), QStringLiteral("object_put") },
                              { QStringLiteral("after_bytes"), qint64(MiB + 28) } }));
    run();
    EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::completed);
    EXPECT_TRUE(delays.empty());
    EXPECT_EQ(least_requests, 8u);
    EXPECT_EQ(least_segments, 16u);
    harness.host.service().release_cloud();

    // A provider time-out (408, nothing stored): confirmed, the edge finds no object and the
    // segment is put again; the request scheduler halves again from its reset.
    prepare(MiB, false);
    ASSERT_TRUE(dev("faults", { { QStringLiteral("route"), QStringLiteral("object_put") },
                                { QStringLiteral("request_timeout"), true } }));
    run();
    EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::completed);
    EXPECT_EQ(least_requests, 8u);
    EXPECT_EQ(least_segments, 16u);
    EXPECT_EQ(delays.size(), 1u);

    // Staged: the retry decision of the payload step halves the segment scheduler as well.
    delays.clear();
    prepare(MiB, true);
    ASSERT_TRUE(dev("faults", { { QStringLiteral("route"), QStringLiteral("object_put") },
                                { QStringLiteral("request_timeout"), true } }));
    run();
    EXPECT_TRUE(send->transfer->snapshot().finalizing);
    EXPECT_EQ(least_segments, 8u);
    EXPECT_EQ(least_requests, 4u);
    EXPECT_EQ(delays.size(), 1u);

    // The segment scheduler keeps what it lost.
    EXPECT_EQ(segments.capacity(), 8u);

    // Time-outs in a row take both to 1 and no further; the send still gets through.
    delays.clear();
    prepare(MiB, true);
    ASSERT_TRUE(dev("faults", { { QStringLiteral("route"), QStringLiteral("object_put") },
                                { QStringLiteral("request_timeout"), true }, { QStringLiteral("times"), 6 } }));
    run();
    EXPECT_TRUE(send->transfer->snapshot().finalizing);
    EXPECT_EQ(least_segments, 1u);
    EXPECT_EQ(least_requests, 1u);
    EXPECT_EQ(delays.size(), 6u);
    EXPECT_EQ(segments.capacity(), 1u);
}

} // namespace cloud_send_capacity_test
} // namespace vorlen::native
