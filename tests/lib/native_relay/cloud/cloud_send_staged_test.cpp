// The staged upload mode against the devservice: where upload progress is read from, one page
// request at a time, hostile pages, the "uploaded" report's answers, the durable staging
// records and what a restart does with the segments the service already holds.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"

#include "support/cloud_transport_harness.h"
#include "support/qt_gtest_printers.h"

#include <QJsonArray>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <numeric>
#include <vector>

namespace vorlen::native {
namespace cloud_send_staged_test {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayResumeMetadata;
using desktop::relay::RelayTransfer;
using desktop::relay::RelayTransferState;
using devservice::DevCloudFault;
using devservice::DevFault;
using test::CloudStagingRecords;
using test::CloudTransportHarness;
using test::CloudTransportSend;
using test::CloudWorkerGate;

// Runs a single-file staged send through a CloudRelayTransport against the harness's service, then
// judges it from three sides: the transfer's snapshot, the service's own request and segment
// bookkeeping, and the staging records bound to the send. A test calls prepare() first, because
// the context overrides, fault rules and start() use the send it builds; start() then hands that
// send to the transport. Restart tests cancel, wait until the transport is quiescent and then call
// restore(), so the old run cannot mix with the new one. A loop that runs several sends resets the
// transport before each prepare(), since start() reuses one that exists.
constexpr qint64 MiB = 1048576;

class CloudStagedSend : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(harness.ready()); }
    // Runs even when an assertion has ended the test early, so a worker blocked in gate.pass() or
    // a reply still held by the service is let go before the members are destroyed.
    void TearDown() override
    {
        gate.open();
        harness.host.service().release_cloud();
    }

    // Replaces the send and its records, but neither the transport nor delays, which a caller
    // running several sends resets itself. Overrides of send->context belong between this call and
    // start().
    CloudTransportSend &prepare(qint64 size, int files = 1, int which = 0)
    {
        QString error;
        auto made = harness.make_send(size, 1, true, &error, files, which);
        // EXPECT and not ASSERT, because ASSERT needs a void function; value_or() lets a failed
        // make_send still return something after the failure is recorded.
        EXPECT_TRUE(made) << error.toStdString();
        send = std::make_unique<CloudTransportSend>(made.value_or(CloudTransportSend {}));
        staging = std::make_unique<CloudStagingRecords>();
        staging->bind(send->context);
        send->context.diagnostic_overrides = true;
        // Notes the delay that was asked for but continues on the next turn of the event loop, so
        // a back-off of 60000 ms is checked without waiting for it.
        send->context.upload_retry_scheduler = [this](int delay, std::function<void()> then) {
            delays.push_back(delay);
            QTimer::singleShot(0, std::move(then));
        };
        return *send;
    }

    // Runs the call from a zero timer, so it executes inside the event loop and not on the test's
    // own stack, and returns once it has run. The ASSERT leaves only this helper; the test body
    // goes on after a timeout.
    void in_loop(std::function<void()> call)
    {
        bool ran = false;
        QTimer::singleShot(0, [&] {
            call();
            ran = true;
        });
        ASSERT_TRUE(vf::test_support::wait_until([&] { return ran; }));
    }

    void start()
    {
        // An existing transport keeps serving the send it was made from, so a fresh send needs
        // transport.reset() beforehand.
        if (!transport)
            transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        transport->start_send(send->transfer, request);
    }

    // A new run of the same file, as the runtime restores it: a staged checkpoint never moves, so
    // what the service holds is found again through upload progress and the staging records.
    void restore()
    {
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        // The local transfer gets a new id, while the metadata below carries the admission's id:
        // to the runtime this is another transfer, to the service it is the same one.
        send->transfer = std::make_shared<RelayTransfer>(send->transfer->id() + QStringLiteral("-again"), request,
                                                         desktop::relay::RelayRetryPolicy {}, harness.clock);
        // No position is filled in here, so the restored run has to work out from the service and
        // the records where to continue.
        RelayResumeMetadata metadata;
        metadata.transfer_id = send->admission.transfer_id;
        metadata.resume_eligible = true;
        metadata.file = send->file;
        ASSERT_TRUE(send->transfer->restore_from_resume(metadata));
        in_loop([&] { transport->restore_send(send->transfer, request, metadata); });
        // A restored send connects while still paused; the user's resume may come later.
        if (send->transfer->snapshot().state == RelayTransferState::paused) {
            // The transfer changes state first and the transport is told second, the same order
            // the tests use for pause and cancel.
            ASSERT_TRUE(send->transfer->resume());
            in_loop([&] { transport->resume(send->transfer->id()); });
        }
    }

    const std::shared_ptr<CloudRelayTransport::Job> &job() const { return transport->current_job(); }

    // True means the job has stopped and the transport is quiet for this transfer, not that the
    // send succeeded; a failed send finishes too. Callers therefore follow it with expect_staged()
    // or expect_failed().
    bool finished(int timeout_ms = 60000)
    {
        const bool done = vf::test_support::wait_until(
            [&] { return job() && job()->stopped && transport->is_quiescent(send->transfer->id()); }, timeout_ms);
        if (!done && job()) {
            const auto snapshot = send->transfer->snapshot();
            // One entry for each upload still in the job: index, phase, then a letter for each
            // flag that is set. Segment 3, reconciled and still holding its lease, ends in "rl"
            // after " 3:" and its phase.
            std::string records;
            for (const auto &[index, upload] : job()->uploads)
                records += " " + std::to_string(index) + ":" + upload->activity.phase.toStdString()
                    + (upload->reconciled ? "r" : "") + (upload->known_to_service ? "k" : "")
                    + (upload->segment_lease ? "l" : "") + (upload->committed ? "c" : "");
            ADD_FAILURE() << snapshot.safe_error_message.toStdString() << " state " << int(snapshot.state) << " paused " << job()->paused << " stopped "
                          << job()->stopped << " committed " << job()->committed_segments << " next "
                          << job()->next_segment << " generation " << job()->control_generation << "/"
                          << send->transfer->control_generation() << records;
        }
        return done;
    }

    // The rule is tied to the admission's transfer id, so prepare() must have run. The tests pass
    // -1 as times when the fault has to outlast every retry, and leave segment at -1 when the rule
    // is not meant for one particular segment.
    void fault(const QString &route, const DevFault &fault, int times = 1, qint64 segment = -1)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.transfer_id = send->admission.transfer_id;
        rule.times = times;
        rule.segment_index = segment;
        rule.fault = fault;
        harness.host.service().add_cloud_fault(rule);
    }

    // Holds back one matching reply until release_cloud(), which freezes the send at a known point
    // while other segments can go on.
    void hold(const QString &route, qint64 segment = -1)
    {
        DevFault held;
        held.hold_reply = true;
        fault(route, held, 1, segment);
    }

    // Returns the queries in the order of the service's request log. The log keeps growing until
    // clear_requests(), so a test that wants only the requests of a second run clears it in
    // between.
    std::vector<QString> progress_queries()
    {
        std::vector<QString> found;
        const QString path = QStringLiteral("/api/v1/cloud-transfers/%1/upload-progress").arg(send->admission.transfer_id);
        for (const devservice::DevRequest &request : harness.host.service().requests())
            if (request.path == path)
                found.push_back(request.query);
        return found;
    }

    int routed(const QString &route)
    {
        int count = 0;
        for (const QJsonValue &value : harness.requests(*send))
            count += value.toObject().value(QStringLiteral("route")).toString() == route;
        return count;
    }

    // Gives an empty object when the service lists no such segment; its counters then read as 0,
    // so a check for one PUT fails plainly.
    QJsonObject segment(qint64 index)
    {
        for (const QJsonValue &value : harness.service_file(*send).value(QStringLiteral("segments")).toArray())
            if (value.toObject().value(QStringLiteral("segment_index")).toInteger() == index)
                return value.toObject();
        return {};
    }

    void expect_failed(RelayErrorCategory category, const QString &message)
    {
        const auto snapshot = send->transfer->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::failed);
        EXPECT_EQ(snapshot.last_error_category, category);
        EXPECT_EQ(snapshot.safe_error_message, message);
    }

    // A staged send ends without being failed and with finalizing set. The exact state is left
    // open, so this does not claim the transfer is completed.
    void expect_staged()
    {
        const auto snapshot = send->transfer->snapshot();
        EXPECT_NE(snapshot.state, RelayTransferState::failed) << snapshot.safe_error_message.toStdString();
        EXPECT_TRUE(snapshot.finalizing);
    }

    CloudTransportHarness harness;
    std::unique_ptr<CloudTransportSend> send;
    std::unique_ptr<CloudStagingRecords> staging;
    // Declared after harness, send and staging, so it is destroyed before the objects it works
    // with.
    std::unique_ptr<CloudRelayTransport> transport;
    CloudWorkerGate gate;
    std::vector<int> delays;
};

TEST_F(CloudStagedSend, UploadProgressIsReadFromJustBeforeTheSegment)
{
    prepare(MiB, 3, 0);
    start();
    ASSERT_TRUE(finished());
    expect_staged();
    // Nothing comes before segment 0 of file 0, so the single request carries no cursor at all.
    EXPECT_EQ(progress_queries(), (std::vector<QString> { QString() }));

    transport.reset();
    prepare(MiB, 3, 1);
    start();
    ASSERT_TRUE(finished());
    expect_staged();
    // The cursor is exclusive. For segment 0 of file 1 it names file 0 with 4294967295, the
    // largest 32-bit value, which lies behind whatever segments file 0 has.
    EXPECT_EQ(progress_queries(), (std::vector<QString> { QStringLiteral("after_file=0&after_segment=4294967295") }));

    // File 2 of a transfer resumed after seven staged segments.
    transport.reset();
    prepare(9 * MiB, 3, 2);
    start();
    hold(QStringLiteral("uploaded"), 7);
    // next_staged_segment counts the unbroken run from the start: with 0 to 6 recorded and the
    // report of 7 unanswered it stays at 7, even if segment 8 is already staged.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return !staging->progress.empty() && staging->progress.back().next_staged_segment == 7; }, 60000));
    in_loop([&] {
        send->transfer->cancel();
        transport->cancel(send->transfer->id());
    });
    ASSERT_TRUE(vf::test_support::wait_until([&] { return transport->is_quiescent(send->transfer->id()); }, 30000));
    harness.host.service().release_cloud();
    // Without this the first run's query would be at the front of the list and the check below
    // would read the wrong run.
    harness.host.service().clear_requests();
    restore();
    ASSERT_TRUE(finished());
    expect_staged();
    const auto queries = progress_queries();
    ASSERT_FALSE(queries.empty());
    // Work continues at segment 7 of file 2, so the cursor names the segment just before it, 6.
    EXPECT_EQ(queries.front(), QStringLiteral("after_file=2&after_segment=6"));
}

TEST_F(CloudStagedSend, OneProgressRequestServesEverySegmentWaitingForIt)
{
    prepare(6 * MiB);
    hold(QStringLiteral("upload_progress"));
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            // Counts the uploads that hold a segment lease. 6 MiB makes six segments, so six
            // leases mean each of them has got as far as waiting for progress.
            int waiting = 0;
            for (const auto &[index, upload] : job()->uploads)
                waiting += upload->segment_lease != nullptr;
            return waiting == 6;
        },
        30000));
    // Every segment waits on the one request in flight.
    EXPECT_TRUE(job()->reconcile_pending);
    for (const auto &[index, upload] : job()->uploads)
        EXPECT_FALSE(upload->reconciled);
    harness.host.service().release_cloud();
    ASSERT_TRUE(finished());
    expect_staged();
    // Exactly one: releasing the held answer serves all six segments, and none of them asks again
    // for itself.
    EXPECT_EQ(progress_queries().size(), 1u);
}

TEST_F(CloudStagedSend, HostileProgressPagesFailTheSend)
{
    // Two messages tell apart what was refused: this one stands for a page whose own fields are
    // wrong, the next for entries, or a cursor, that do not fit the send.
    const QString unreadable = QStringLiteral("Could not reconcile cloud upload progress.");
    const QString identity = QStringLiteral("Cloud upload progress identity is invalid.");
    // Leaves out file_id, which is known only once prepare() has run; a case that needs a valid
    // entry inserts it from the patch argument.
    const auto entry = [](qint64 file, qint64 index, const QString &status = QStringLiteral("committed")) {
        return QJsonObject { { QStringLiteral("file_ordinal"), file }, { QStringLiteral("segment_index"), index },
                             { QStringLiteral("generation"), 1 }, { QStringLiteral("attempt"), 1 },
                             { QStringLiteral("status"), status } };
    };
    // Indexes 0 to 128. These entries also lack a file_id and name file 1, yet the case expects
    // the page message and not the identity one, so the number of entries must be judged before
    // their content.
    QJsonArray too_many;
    for (int i = 0; i < 129; ++i)
        too_many.append(entry(1, i));
    struct Case
    {
        const char *name;
        std::function<QJsonObject(const QString &file_id)> patch;
        QString message;
        RelayErrorCategory category;
    };
    const std::vector<Case> cases = {
        { "other mode", [](const QString &) { return QJsonObject { { QStringLiteral("upload_processing_mode"), QStringLiteral("confirmed_v1") } }; }, unreadable, RelayErrorCategory::server_error },
        { "other generation", [](const QString &) { return QJsonObject { { QStringLiteral("generation"), 2 } }; }, unreadable, RelayErrorCategory::server_error },
        { "unavailable", [](const QString &) { return QJsonObject { { QStringLiteral("status"), QStringLiteral("unavailable") } }; }, unreadable, RelayErrorCategory::server_error },
        { "129 entries", [too_many](const QString &) { return QJsonObject { { QStringLiteral("segments"), too_many } }; }, unreadable, RelayErrorCategory::server_error },
        { "has_more not a boolean", [](const QString &) { return QJsonObject { { QStringLiteral("has_more"), 1 } }; }, unreadable, RelayErrorCategory::server_error },
        { "out of order", [entry](const QString &id) {
              // Each entry would be fine alone; only the order, 1 before 0, is wrong.
              QJsonObject a = entry(0, 1), b = entry(0, 0);
              a.insert(QStringLiteral("file_id"), id);
              b.insert(QStringLiteral("file_id"), id);
              return QJsonObject { { QStringLiteral("segments"), QJsonArray { a, b } } };
          }, identity, RelayErrorCategory::server_error },
        { "duplicated", [entry](const QString &id) {
              // The same entry twice shows that indexes must strictly rise; not falling is not
              // enough.
              QJsonObject a = entry(0, 0);
              a.insert(QStringLiteral("file_id"), id);
              return QJsonObject { { QStringLiteral("segments"), QJsonArray { a, a } } };
          }, identity, RelayErrorCategory::server_error },
        { "another attempt", [entry](const QString &id) {
              QJsonObject a = entry(0, 0);
              a.insert(QStringLiteral("file_id"), id);
              // insert() replaces the attempt of 1 that entry() set, so this is the one field that
              // does not fit.
              a.insert(QStringLiteral("attempt"), 2);
              return QJsonObject { { QStringLiteral("segments"), QJsonArray { a } } };
          }, identity, RelayErrorCategory::server_error },
        { "another file id", [entry](const QString &) {
              QJsonObject a = entry(0, 0);
              a.insert(QStringLiteral("file_id"), QStringLiteral("00000000-0000-4000-8000-000000000009"));
              return QJsonObject { { QStringLiteral("segments"), QJsonArray { a } } };
          }, identity, RelayErrorCategory::server_error },
        { "empty page claiming more", [](const QString &) {
              // With no last entry there is nothing to move the cursor past, so following has_more
              // would ask for the same page again.
              return QJsonObject { { QStringLiteral("segments"), QJsonArray {} }, { QStringLiteral("has_more"), true } };
          }, identity, RelayErrorCategory::server_error },
        { "segment failed", [entry](const QString &id) {
              // The identity is right here, so the entry gets as far as its status, and the
              // failure is reported as one of integrity.
              QJsonObject a = entry(0, 0, QStringLiteral("failed"));
              a.insert(QStringLiteral("file_id"), id);
              return QJsonObject { { QStringLiteral("segments"), QJsonArray { a } } };
          }, QStringLiteral("Cloud integrity verification failed. Start a new transfer."), RelayErrorCategory::server_error },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport.reset();
        prepare(MiB);
        DevFault hostile;
        hostile.patch = c.patch(send->file_id);
        fault(QStringLiteral("upload_progress"), hostile);
        start();
        ASSERT_TRUE(finished());
        expect_failed(c.category, c.message);
        // The page is judged before any segment data goes out, so a refused page costs no PUT and
        // leaves no staging record.
        EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
        EXPECT_TRUE(staging->segments.empty());
    }
}

TEST_F(CloudStagedSend, UploadedReportAnswersThatAreNotStaged)
{
    struct Case
    {
        const char *name;
        DevFault fault;
        int times;
        RelayErrorCategory category;
        std::size_t retries;
    };
    DevFault unavailable;
    unavailable.status = 503;
    DevFault conflict;
    conflict.status = 409;
    DevFault committed;
    committed.patch = QJsonObject { { QStringLiteral("status"), QStringLiteral("already_committed") } };
    // Only the 503 is retried: ten waits make eleven requests, and the last refusal ends the send
    // as a network error. A conflict or an unexpected status in the body ends it at once as a
    // server error.
    const std::vector<Case> cases = {
        { "eleven unavailable answers", unavailable, -1, RelayErrorCategory::network_error, 10 },
        { "conflict", conflict, 1, RelayErrorCategory::server_error, 0 },
        { "already committed", committed, 1, RelayErrorCategory::server_error, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport.reset();
        delays.clear();
        prepare(MiB);
        fault(QStringLiteral("uploaded"), c.fault, c.times);
        start();
        ASSERT_TRUE(finished());
        expect_failed(c.category, QStringLiteral("Could not durably stage the cloud upload."));
        EXPECT_EQ(delays.size(), c.retries);
        if (c.retries == 10) {
            // Doubles from 1000 up to 32000; the next step would be 64000 and is capped at 60000.
            EXPECT_EQ(delays, (std::vector<int> { 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000 }));
            EXPECT_EQ(send->transfer->snapshot().safe_error_message, QStringLiteral("Could not durably stage the cloud upload."));
        }
        // Records are written only after the service answers that the segment is staged, so none
        // of these answers may leave one behind.
        EXPECT_TRUE(staging->segments.empty());
        EXPECT_TRUE(staging->progress.empty());
    }
}

// An unavailable progress read is retried on the transport's retry hook with the capped
// back-off; the eleventh refusal ends the send without a PUT.
TEST_F(CloudStagedSend, UploadProgressRetriesBackOffOnTheRetryHook)
{
    struct Case
    {
        const char *name;
        int times;
        std::vector<int> delays;
        bool staged;
    };
    const std::vector<Case> cases = {
        { "three unavailable answers", 3, { 1000, 2000, 4000 }, true },
        { "eleven unavailable answers", -1,
          { 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000, 60000 }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport.reset();
        delays.clear();
        prepare(MiB);
        // Each wait is told to the transfer (kind 17) before it is scheduled.
        std::vector<int> counts;
        // Replaces the scheduler from prepare(), so it has to be set before start(). It reads
        // retry_count at the moment the wait is scheduled, which is what shows the order of the
        // two steps.
        send->context.upload_retry_scheduler = [this, &counts](int delay, std::function<void()> then) {
            delays.push_back(delay);
            counts.push_back(send->transfer->snapshot().retry_count);
            QTimer::singleShot(0, std::move(then));
        };
        DevFault unavailable;
        unavailable.status = 503;
        fault(QStringLiteral("upload_progress"), unavailable, c.times);
        start();
        ASSERT_TRUE(finished());
        EXPECT_EQ(delays, c.delays);
        // Three waits expect 1, 2, 3. Were the transfer told only after scheduling, the first
        // value read would still be 0.
        std::vector<int> told(c.delays.size());
        std::iota(told.begin(), told.end(), 1);
        EXPECT_EQ(counts, told);
        // One request for each wait plus the first one: three refusals make four requests, the
        // fourth of which succeeds.
        EXPECT_EQ(progress_queries().size(), c.delays.size() + 1);
        if (c.staged) {
            expect_staged();
            EXPECT_EQ(routed(QStringLiteral("object_put")), 1);
        } else {
            expect_failed(RelayErrorCategory::network_error,
                          QStringLiteral("Could not reconcile cloud upload progress."));
            EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
        }
        harness.host.service().clear_requests();
    }
}

TEST_F(CloudStagedSend, StagingRecordsThatCannotBeSavedOrTrusted)
{
    prepare(MiB);
    // A single failed save is enough to end the send; it is not tried again as an unavailable
    // service would be.
    staging->fail_segment_saves = 1;
    start();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::network_error, QStringLiteral("Could not durably save cloud staging recovery data."));
    // Progress must not move past a segment whose own record was not saved, or a restart would
    // count on a record that is not there.
    EXPECT_TRUE(staging->progress.empty());

    transport.reset();
    prepare(MiB);
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a callback returning bool. The exception must end as the same failure as
    // a false result, not escape the transport.
    send->context.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) -> bool {
        throw std::runtime_error("the staging store is gone");
    };
    start();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::network_error, QStringLiteral("Could not durably save cloud staging recovery data."));
}

TEST_F(CloudStagedSend, RestartReportsHeldSegmentsAgainWithoutPuttingThem)
{
    prepare(4 * MiB);
    hold(QStringLiteral("uploaded"), 2);
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            // The send is still running while this polls, so the records are read under their
            // mutex. Segments 0, 1 and 3 are recorded and the run stops at 2, so segment 3 lies
            // beyond the saved progress.
            std::lock_guard guard(staging->mutex);
            return staging->segments.size() == 3 && !staging->progress.empty()
                && staging->progress.back().next_staged_segment == 2;
        },
        60000));
    in_loop([&] {
        send->transfer->cancel();
        transport->cancel(send->transfer->id());
    });
    ASSERT_TRUE(vf::test_support::wait_until([&] { return transport->is_quiescent(send->transfer->id()); }, 30000));
    harness.host.service().release_cloud();
    // The held report of segment 2 was answered after the cancel: nobody recorded it.
    EXPECT_EQ(staging->segments.count(2), 0u);
    restore();
    ASSERT_TRUE(finished());
    expect_staged();
    EXPECT_EQ(staging->progress.back().next_staged_segment, 4u);
    // Segment 3 was staged and its record verifies: reported again, never put again.
    EXPECT_EQ(segment(3).value(QStringLiteral("puts")).toInt(), 1);
    EXPECT_EQ(segment(3).value(QStringLiteral("uploaded_reports")).toInt(), 2);
    // Segments 0 and 1 lie below the saved progress of 2, so the restart does not report them
    // again.
    for (qint64 index = 0; index < 2; ++index)
        EXPECT_EQ(segment(index).value(QStringLiteral("uploaded_reports")).toInt(), 1);
}

TEST_F(CloudStagedSend, UntrustworthyStagingRecordFailsTheRestart)
{
    prepare(2 * MiB);
    // With the report of segment 0 held, segment 1 is recorded ahead of the saved progress, so the
    // restart has to consult its record.
    hold(QStringLiteral("uploaded"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            std::lock_guard guard(staging->mutex);
            return staging->segments.count(1) == 1;
        },
        60000));
    in_loop([&] {
        send->transfer->cancel();
        transport->cancel(send->transfer->id());
    });
    ASSERT_TRUE(vf::test_support::wait_until([&] { return transport->is_quiescent(send->transfer->id()); }, 30000));
    harness.host.service().release_cloud();
    auto honest = send->context.load_staged_segment;
    send->context.load_staged_segment = [honest](quint64 index, QString *error) {
        auto record = honest(index, error);
        // A segment without a record passes through unchanged. For segment 1 only the letter case
        // of the digest changes: the same value in another spelling is still refused.
        if (record)
            record->sha512 = record->sha512.toUpper();
        return record;
    };
    const int puts = segment(1).value(QStringLiteral("puts")).toInt();
    restore();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::network_error,
                  QStringLiteral("Cloud staging recovery storage could not be read safely."));
    // A record that cannot be relied on stops the send; it is not taken as a reason to upload the
    // segment again.
    EXPECT_EQ(segment(1).value(QStringLiteral("puts")).toInt(), puts);
}

TEST_F(CloudStagedSend, PauseDropsAQueuedStagingSaveAndTheSegmentCommitsOnce)
{
    prepare(MiB);
    gate.close();
    auto honest = send->context.save_staged_segment;
    // Blocks the save before it writes anything, so the pause falls between the staged answer and
    // the record.
    send->context.save_staged_segment = [this, honest](const CloudUploadStagingSegment &segment, QString *error) {
        gate.pass();
        return honest(segment, error);
    };
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() == 1; }, 60000));
    ASSERT_TRUE(send->transfer->pause());
    in_loop([&] { transport->pause(send->transfer->id()); });
    gate.open();
    // Opening the gate lets the blocked save run to its end. Waiting for idle storage before the
    // resume keeps the old save from overlapping the new run.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return job()->storage_owner->idle(); }, 30000));
    EXPECT_TRUE(job()->uploads.empty());
    // The save's result came back to a paused send, so it must not advance the progress; that is
    // left to the run after the resume.
    EXPECT_TRUE(staging->progress.empty());
    ASSERT_TRUE(send->transfer->resume());
    in_loop([&] { transport->resume(send->transfer->id()); });
    ASSERT_TRUE(finished());
    expect_staged();
    // One progress record, moving to 1, shows that the segment was counted once although its save
    // was begun before the pause, and the PUT count below shows that its data was not sent twice.
    ASSERT_EQ(staging->progress.size(), 1u);
    EXPECT_EQ(staging->progress.back().next_staged_segment, 1u);
    EXPECT_EQ(segment(0).value(QStringLiteral("puts")).toInt(), 1);
}

} // namespace cloud_send_staged_test
} // namespace vorlen::native
