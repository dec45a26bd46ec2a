// Whole cloud sends against the devservice over real sockets, in both upload modes and across
// the sizes where segments and frames change shape: what the service ends up holding, the
// checkpoints and their chain, the seal, and which requests carried which credentials.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_send_test {

using desktop::relay::RelayTransferState;
using test::CloudScriptedPeer;
using test::CloudStagingRecords;
using test::CloudTransportHarness;
using test::CloudTransportSend;

constexpr qint64 MiB = 1048576;

// One shape of send: size is the plaintext length in bytes, frames_per_segment goes unchanged into
// the geometry and layout calculations, and background selects the staged upload mode instead of
// the confirmed one.
struct SendCase
{
    qint64 size;
    int frames_per_segment;
    bool background;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SendCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SendCase &c, std::ostream *out)
{
    *out << c.size << " bytes, " << c.frames_per_segment << " frames, "
         << (c.background ? "staged" : "confirmed");
}

// Each parameter gets a fresh harness and fresh staging records. The staging records are declared
// after the harness and so are destroyed before it.
class CloudSend : public ::testing::TestWithParam<SendCase>
{
protected:
    void SetUp() override { ASSERT_TRUE(harness.ready()); }

    // Returns an empty optional after recording a non-fatal failure, because ASSERT macros cannot
    // be used in a function that returns a value. The caller must therefore assert on the result
    // before using it. For a staged send the records are bound to the context here, before a
    // transport exists, so that progress is captured from the first segment on.
    std::optional<CloudTransportSend> prepared(const SendCase &c)
    {
        QString error;
        auto send = harness.make_send(c.size, c.frames_per_segment, c.background, &error);
        EXPECT_TRUE(send.has_value()) << error.toStdString();
        if (send && c.background)
            staging.bind(send->context);
        return send;
    }

    CloudTransportHarness harness;
    CloudStagingRecords staging;
};

TEST_P(CloudSend, StoresEverySegmentCommitsTheChainAndSeals)
{
    const SendCase c = GetParam();
    auto send = prepared(c);
    ASSERT_TRUE(send);
    auto transport = harness.make_transport(*send);
    desktop::relay::StartRelaySendRequest request;
    request.files = { send->file };
    transport->start_send(send->transfer, request);
    const QString id = send->transfer->id();
    // Both conditions matter: the job has to be stopped and the transport has to have nothing left
    // running for this transfer, since everything below reads the job, the snapshot and the
    // records as final. The limit is in milliseconds, four minutes, to leave room for the largest
    // sizes.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            const auto &job = transport->current_job();
            return job && job->stopped && transport->is_quiescent(id);
        },
        240000));

    // The end of the send: completed with every byte, or, staged, every byte acknowledged.
    const auto snapshot = send->transfer->snapshot();
    // A failed send ends here with its own message, instead of as a row of mismatched states and
    // byte counts.
    ASSERT_NE(snapshot.state, RelayTransferState::failed) << snapshot.safe_error_message.toStdString();
    // A staged send does not reach completed by itself: it stays transferring with finalizing set,
    // and its bytes are counted in uploaded_bytes rather than bytes_sent.
    if (c.background) {
        EXPECT_EQ(snapshot.state, RelayTransferState::transferring);
        EXPECT_TRUE(snapshot.finalizing);
        EXPECT_EQ(snapshot.uploaded_bytes, c.size);
    } else {
        EXPECT_EQ(snapshot.state, RelayTransferState::completed);
        EXPECT_EQ(snapshot.bytes_sent, c.size);
    }

    // One object per segment, of P + 28 per frame, with the digest of our own encryption of
    // the source; that ciphertext opens back to the source.
    const auto geometry = cloud_transfer::segment_geometry(quint64(c.size), quint64(c.frames_per_segment));
    ASSERT_TRUE(geometry);
    const QJsonObject file = harness.service_file(*send);
    const QJsonArray segments = file.value(QStringLiteral("segments")).toArray();
    // Fatal, because the loop indexes the array by the expected count. An empty file has zero
    // segments, so the loop is skipped and the chain keeps its starting value.
    ASSERT_EQ(quint64(segments.size()), geometry->segment_count);
    // The expected chain starts as 64 zero characters. Each pass feeds the previous value back in
    // with the segment index and digest, so segments must be visited in ascending order.
    QString chain = QString(64, u'0');
    for (quint64 index = 0; index < geometry->segment_count; ++index) {
        SCOPED_TRACE(index);
        const QJsonObject segment = segments.at(qsizetype(index)).toObject();
        EXPECT_EQ(segment.value(QStringLiteral("segment_index")).toInteger(), qint64(index));
        EXPECT_TRUE(segment.value(QStringLiteral("object_present")).toBool());
        // Exactly one PUT per segment: a run without faults must not upload a segment twice.
        EXPECT_EQ(segment.value(QStringLiteral("puts")).toInt(), 1);
        // The segment is encrypted again, independently of the transport. Comparing digests works
        // only because the same key, identity and plaintext give the same ciphertext.
        const auto ours = CloudScriptedPeer::encrypt_segment(send->peer, 0, send->bytes, index);
        ASSERT_TRUE(ours);
        const auto layout = cloud_transfer::segment_layout(quint64(c.size), quint64(c.frames_per_segment), index);
        ASSERT_TRUE(layout);
        // Each frame adds 28 bytes to its plaintext, so the one-byte file, a single frame, is
        // stored as 29 bytes.
        EXPECT_EQ(quint64(ours->ciphertext.size()), layout->plaintext_size + 28 * layout->frame_count);
        EXPECT_EQ(segment.value(QStringLiteral("sha512")).toString(), ours->sha512);
        const cloud_transfer::SegmentIdentity identity { send->context.transfer_id, send->context.file_id,
                                                         1, index, 1 };
        // Opens all frames of the segment, from frame 0 up to frame_count. Our ciphertext has the
        // digest the service stored, so opening it also shows that the stored object decrypts to
        // this slice of the source.
        const auto opened = cloud_transfer::decrypt_segment_frames(
            send->context.job_key, identity, quint64(c.size), quint64(c.frames_per_segment), 0,
            layout->frame_count, ours->ciphertext);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, send->bytes.mid(qsizetype(layout->plaintext_offset), qsizetype(layout->plaintext_size)));
        // Uses the digest reported by the service rather than our own, so the chain is tied to
        // what is really stored.
        chain = cloud_checkpoint_next_commitment_digest(send->context.job_key, chain, 0, index,
                                                        segment.value(QStringLiteral("sha512")).toString().toLatin1());
    }

    // The last durable progress covers every segment with the chain over the stored digests.
    if (c.background) {
        // The guard lives to the end of this branch, so the wait for the commits and the seal
        // below also run with the mutex held. The transport is already quiescent by now.
        std::lock_guard guard(staging.mutex);
        ASSERT_FALSE(staging.progress.empty());
        // next_staged_segment is one past the last staged index, so it equals the segment count
        // once everything is staged.
        EXPECT_EQ(staging.progress.back().next_staged_segment, geometry->segment_count);
        EXPECT_EQ(staging.progress.back().commitment_chain, chain);
        EXPECT_EQ(staging.segments.size(), geometry->segment_count);
        // An empty file uploads nothing but still has to leave one progress record, at segment 0,
        // because the seal body below is built from the last record.
        if (c.size == 0) {
            ASSERT_EQ(staging.progress.size(), 1u);
            EXPECT_EQ(staging.progress.front().next_staged_segment, 0u);
        }
        QString error;
        const auto body = harness.coordinator->prepare_staged_seal_body(
            send->admission.transfer_id, harness.cookie, { staging.progress.back() }, std::nullopt, &error);
        // The service commits staged segments on its own; the seal waits for that.
        ASSERT_TRUE(body) << error.toStdString();
        // Only sending the seal depends on the commits; its body is prepared from the staged
        // progress before they are complete.
        ASSERT_TRUE(vf::test_support::wait_until(
            [&] {
                return harness.service_file(*send).value(QStringLiteral("committed_segments")).toInt()
                    == int(geometry->segment_count);
            },
            20000));
        EXPECT_TRUE(harness.coordinator->send_seal_body(send->admission.transfer_id, harness.cookie, *body, &error))
            << error.toStdString();
    } else {
        auto saved = harness.saved_checkpoints();
        // An empty file commits no segment and so saves no checkpoint. The job's own checkpoint is
        // passed through the progress callback and the list read again, so that saved.back() below
        // has something to return.
        if (geometry->segment_count == 0) {
            EXPECT_TRUE(saved.empty());
            // Nothing to commit: the runtime keeps the checkpoint the send started with.
            ASSERT_TRUE(transport->current_job()->checkpoint);
            ASSERT_TRUE(harness.checkpoint_progress(*send)(*transport->current_job()->checkpoint));
            saved = harness.saved_checkpoints();
        } else {
            ASSERT_FALSE(saved.empty());
            EXPECT_EQ(saved.back().next_committed_segment, geometry->segment_count);
            EXPECT_EQ(saved.back().commitment_chain, chain);
            // Compares neighbours, so a single checkpoint passes. Each later one must cover more
            // segments than the one before, with no repeat and no step back.
            for (std::size_t at = 1; at < saved.size(); ++at)
                EXPECT_GT(saved[at].next_committed_segment, saved[at - 1].next_committed_segment);
        }
        {
            // Restoring needs an admission that agrees with what the coordinator holds now, so the
            // stream limit, admission mode and edge origin are read back from it into a copy. The
            // original admission stays as it was.
            native::CloudSenderAdmission admitted = send->admission;
            const auto policy = harness.coordinator->sender_concurrency_policy(admitted.transfer_id);
            ASSERT_TRUE(policy);
            admitted.max_concurrent_relay_streams = policy->max_concurrent_relay_streams;
            admitted.relay_admission_mode = policy->relay_admission_mode;
            admitted.edge_origin = harness.coordinator->sender_edge_origin(admitted.transfer_id);
            QString error;
            ASSERT_TRUE(harness.coordinator->restore_sender(admitted, harness.cookie, { saved.back() }, &error))
                << error.toStdString();
        }
        QString error;
        // Takes no progress argument, unlike the staged variant: it relies on the checkpoint given
        // to restore_sender just above, so that call has to come first.
        const auto body = harness.coordinator->prepare_seal_body(send->admission.transfer_id, harness.cookie,
                                                                 std::nullopt, &error);
        ASSERT_TRUE(body) << error.toStdString();
        EXPECT_TRUE(harness.coordinator->send_seal_body(send->admission.transfer_id, harness.cookie, *body, &error))
            << error.toStdString();
    }

    // The session cookie goes to the API only, the grant's bearer to the edge only, and object
    // storage sees neither.
    for (const QJsonValue &value : harness.requests(*send)) {
        const QJsonObject entry = value.toObject();
        const QString route = entry.value(QStringLiteral("route")).toString();
        SCOPED_TRACE(route.toStdString());
        if (route == QLatin1String("object_put")) {
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool());
            EXPECT_FALSE(entry.value(QStringLiteral("authorization")).toBool());
        } else if (route == QLatin1String("confirm")) {
            EXPECT_FALSE(entry.value(QStringLiteral("cookie")).toBool());
            EXPECT_TRUE(entry.value(QStringLiteral("authorization")).toBool());
        } else if (route == QLatin1String("authorize") || route == QLatin1String("uploaded")
                   || route == QLatin1String("upload_progress")) {
            EXPECT_TRUE(entry.value(QStringLiteral("cookie")).toBool());
            EXPECT_FALSE(entry.value(QStringLiteral("authorization")).toBool());
        }
    }
}

// Every size and frame count appears twice, once confirmed and once staged. Sizes one byte above a
// round number leave a last piece of a single byte, and MiB + 1 runs with both 1 and 4 frames per
// segment.
INSTANTIATE_TEST_SUITE_P(Sizes, CloudSend,
                         ::testing::ValuesIn(std::vector<SendCase> {
                             { 0, 8, false }, { 0, 8, true },
                             { 1, 8, false }, { 1, 8, true },
                             { MiB, 8, false }, { MiB, 8, true },
                             { MiB + 1, 1, false }, { MiB + 1, 1, true },
                             { MiB + 1, 4, false }, { MiB + 1, 4, true },
                             { 32 * MiB, 8, false }, { 32 * MiB, 8, true },
                             { 32 * MiB + 1, 32, false }, { 32 * MiB + 1, 32, true },
                             { 100 * MiB + 1, 1, false }, { 100 * MiB + 1, 1, true },
                         }));

} // namespace cloud_send_test
} // namespace vorlen::native
