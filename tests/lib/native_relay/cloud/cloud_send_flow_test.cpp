// The order and pacing of a cloud send and its control: the segment window and the committed
// prefix, pause, resume, cancel and restarts, the source file changing at every stage, and the
// memory the send holds. Against the devservice, with holds instead of sleeps.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_transfer_resource_budget.h"

#include "support/cloud_transport_harness.h"
#include "support/file_write_lock_process.h"
#include "support/qt_gtest_printers.h"
#include "support/transfer_host_memory_samples.h"

#include <QFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_send_flow_test {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayTransferState;
using devservice::DevCloudFault;
using devservice::DevFault;
using test::CloudTransportHarness;
using test::CloudTransportSend;
using test::CloudWorkerGate;

// Segments in these tests are 1 MiB, so a size in MiB is also the segment count: 100 * MiB gives
// segments 0 to 99 and a final checkpoint of 100.
constexpr qint64 MiB = 1048576;

// A test calls prepare(), sets up what will stall the send, calls start(), waits for a state it
// can observe, disturbs the send there and then lets it run on. Two stalls exist: hold() keeps a
// reply back at the service, and the gate blocks a worker thread inside a save or an I/O task. Job
// fields are read directly, so waits poll the real state and do not rely on elapsed time.
class CloudSendFlow : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(harness.ready()); }
    // Runs after a failed ASSERT too, which leaves the test body early with the gate closed or a
    // reply held. The gate is the last member and so the first destroyed, which is why workers
    // blocked in it are let go here.
    void TearDown() override
    {
        gate.open();
        harness.host.service().release_cloud();
    }

    // Has to come before hold(), start() and the other helpers, since they all dereference send. A
    // test that changes the context does so between prepare() and the first start(), because the
    // transport is made from *send there.
    CloudTransportSend &prepare(qint64 size, int frames = 1)
    {
        QString error;
        auto made = harness.make_send(size, frames, false, &error);
        EXPECT_TRUE(made) << error.toStdString();
        // A failed make_send leaves an empty send, so the returned reference stays valid. The
        // failure is recorded with EXPECT because ASSERT cannot be used in a function that returns
        // a value.
        send = std::make_unique<CloudTransportSend>(made.value_or(CloudTransportSend {}));
        return *send;
    }

    void start()
    {
        // Only the first call builds a transport. A later call hands start_send to the same one,
        // which is how the restart tests start again over an existing job.
        if (!transport)
            transport = harness.make_transport(*send);
        desktop::relay::StartRelaySendRequest request;
        request.files = { send->file };
        transport->start_send(send->transfer, request);
    }

    // Can be null until a start has made a job, so early waits test it first. The reference
    // follows the transport's current job; a test that wants to compare with an earlier job copies
    // the pointer.
    const std::shared_ptr<CloudRelayTransport::Job> &job() const { return transport->current_job(); }

    // True for success and failure alike, so a call to expect_completed() or expect_failed()
    // follows. Being stopped is not enough, as request bodies or workers may still be winding
    // down; is_quiescent covers that.
    bool finished(int timeout_ms = 60000)
    {
        const QString id = send->transfer->id();
        return vf::test_support::wait_until(
            [&] { return job() && job()->stopped && transport->is_quiescent(id); }, timeout_ms);
    }

    void hold(const QString &route, qint64 segment)
    {
        DevCloudFault rule;
        rule.route = route;
        rule.transfer_id = send->admission.transfer_id;
        rule.segment_index = segment;
        // The request still reaches the service and is counted by routed(); only its answer waits,
        // until release_cloud(). Holding "confirm" therefore leaves a segment uploaded but not
        // committed in the sender's view.
        rule.fault.hold_reply = true;
        harness.host.service().add_cloud_fault(rule);
    }

    int routed(const QString &route)
    {
        int count = 0;
        // Adds 1 for each logged request whose route matches, so repeated requests for one segment
        // count separately.
        for (const QJsonValue &value : harness.requests(*send))
            count += value.toObject().value(QStringLiteral("route")).toString() == route;
        return count;
    }

    // Control calls reach the transport from its event loop, as the runtime's do, so what they
    // hand to deferred deletion goes on the next turn.
    void in_loop(std::function<void()> call)
    {
        bool ran = false;
        QTimer::singleShot(0, [&] {
            call();
            // Set after the call returns, so in_loop() comes back only when the control call has
            // fully run.
            ran = true;
        });
        ASSERT_TRUE(vf::test_support::wait_until([&] { return ran; }));
    }

    // The transfer changes state first and the transport is told second, from the event loop.
    // resume() keeps the same order.
    void pause()
    {
        ASSERT_TRUE(send->transfer->pause());
        in_loop([this] { transport->pause(send->transfer->id()); });
    }

    void resume()
    {
        ASSERT_TRUE(send->transfer->resume());
        in_loop([this] { transport->resume(send->transfer->id()); });
    }

    void expect_failed(RelayErrorCategory category, const QString &message)
    {
        // One snapshot serves the three checks, so they describe the same moment.
        const auto snapshot = send->transfer->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::failed);
        EXPECT_EQ(snapshot.last_error_category, category);
        EXPECT_EQ(snapshot.safe_error_message, message);
    }

    void expect_completed()
    {
        const auto snapshot = send->transfer->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::completed) << snapshot.safe_error_message.toStdString();
    }

    // Changes the source in place, keeping its size.
    void touch_source()
    {
        QFile file(send->path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.seek(0));
        ASSERT_EQ(file.write("x"), 1);
        // An hour ahead makes the modification time differ from the recorded one however coarse
        // the file system's clock is. The size stays the same, so size alone cannot reveal the
        // change.
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(3600),
                                     QFileDevice::FileModificationTime));
        file.close();
    }

    // Counts the segments that occupy the sending window: a staged or committed upload stays in
    // the map but is left out. Needs a job.
    std::size_t uncommitted() const
    {
        return std::size_t(std::count_if(job()->uploads.begin(), job()->uploads.end(),
                                         [](const auto &entry) { return !entry.second->committed && !entry.second->staged; }));
    }

    // Declaration order matters: members are destroyed in reverse, so the transport goes before
    // the send it was made from, and both before the harness.
    CloudTransportHarness harness;
    std::unique_ptr<CloudTransportSend> send;
    std::unique_ptr<CloudRelayTransport> transport;
    CloudWorkerGate gate;
};

// With segment 0's confirmation held, segments 1 to 63 commit but the prefix stays at 0. The
// window covers 0 to 63, so the send has to stop there until the release.
TEST_F(CloudSendFlow, WindowStaysWithinSixtyFourOfTheCheckpoint)
{
    prepare(100 * MiB, 1);
    hold(QStringLiteral("confirm"), 0);
    start();
    std::size_t most = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            if (!job())
                return false;
            // Sampled at each poll, so this is the highest count the polls saw.
            most = std::max(most, uncommitted());
            std::size_t committed = 0;
            for (const auto &[index, upload] : job()->uploads)
                committed += upload->committed;
            return committed == 63;
        },
        120000));
    EXPECT_LE(most, 16u);
    // Segment 0 is not committed here yet: nothing past 63 has even been asked for.
    EXPECT_EQ(job()->next_segment, 64u);
    EXPECT_EQ(job()->uploads.count(64), 0u);
    // One authorization for each of segments 0 to 63: none beyond the window and none repeated.
    EXPECT_EQ(routed(QStringLiteral("authorize")), 64);
    // A checkpoint records an unbroken prefix from segment 0, so 63 commits behind the gap save
    // nothing.
    EXPECT_TRUE(harness.saved_checkpoints().empty());
    harness.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            if (job())
                most = std::max(most, uncommitted());
            return job() && job()->stopped && transport->is_quiescent(send->transfer->id());
        },
        120000));
    expect_completed();
    EXPECT_LE(most, 16u);
    const auto saved = harness.saved_checkpoints();
    ASSERT_FALSE(saved.empty());
    // Once segment 0 commits, the prefix jumps from 0 straight to 64, and the first save already
    // carries it.
    EXPECT_EQ(saved.front().next_committed_segment, 64u);
    EXPECT_EQ(saved.back().next_committed_segment, 100u);
}

// The byte limit of 512 MiB leaves ample room for eight segments, so the count limit of 2 is what
// binds.
TEST_F(CloudSendFlow, PayloadBudgetOfTwoHoldsTwoSegmentsAtOnce)
{
    prepare(8 * MiB, 1);
    send->context.payload_budget = std::make_shared<CloudTransferResourceBudget>(2, 512 * MiB);
    start();
    std::size_t most = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            if (job())
                most = std::max(most, uncommitted());
            return job() && job()->stopped && transport->is_quiescent(send->transfer->id());
        },
        60000));
    expect_completed();
    // Equality checks both sides: the budget is not exceeded, and it is really used in parallel.
    EXPECT_EQ(most, 2u);
}

// Sixteen segments are allowed by count, so bytes decide here. With P and C close to 1 MiB each,
// one segment takes about 4 MiB and two would take about 8, so the second has to wait for the
// first to give its share back.
TEST_F(CloudSendFlow, TinyPayloadBudgetMakesSegmentsWaitNotFail)
{
    prepare(4 * MiB, 1);
    // Room for one segment's payload at a time (P + 2C + 1 MiB).
    send->context.payload_budget = std::make_shared<CloudTransferResourceBudget>(16, 4 * MiB + 64);
    start();
    std::size_t most = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            // An upload counts while it has either the grant or the reservation, so moving from
            // one to the other leaves no moment in which it is missed.
            if (job())
                most = std::max(most, std::size_t(std::count_if(job()->uploads.begin(), job()->uploads.end(),
                                                                [](const auto &e) { return e.second->budget_grant || e.second->reservation; })));
            return job() && job()->stopped && transport->is_quiescent(send->transfer->id());
        },
        60000));
    expect_completed();
    EXPECT_EQ(most, 1u);
}

// Segments 0, 1 and 3 commit while 2 is held, so the prefix stops at 2. When 2 commits, 3 is
// already there and the next save goes from 2 to 4, with no save at 3.
TEST_F(CloudSendFlow, CheckpointWaitsForTheGapThenOneSaveTakesBoth)
{
    prepare(4 * MiB, 1);
    hold(QStringLiteral("confirm"), 2);
    start();
    // The hold's rule is used up once segment 2's confirmation is held: a release before that
    // would leave the hold to engage later and never end.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            const auto saved = harness.saved_checkpoints();
            return job() && job()->uploads.count(3) && job()->uploads.at(3)->committed && !saved.empty()
                && saved.back().next_committed_segment == 2 && !job()->storage_commit_pending
                && harness.host.service().cloud_faults().isEmpty();
        },
        60000));
    EXPECT_EQ(job()->committed_segments, 2u);
    harness.host.service().release_cloud();
    ASSERT_TRUE(finished());
    expect_completed();
    const auto saved = harness.saved_checkpoints();
    // The saves for segments 0 and 1 may be separate or merged, so only the last two entries are
    // fixed. At least two must exist before size() - 2 is used as an index.
    ASSERT_GE(saved.size(), 2u);
    EXPECT_EQ(saved.back().next_committed_segment, 4u);
    EXPECT_EQ(saved[saved.size() - 2].next_committed_segment, 2u);
}

// Pausing drops the uploads and closes the source at once, while a request is in flight and a
// worker may be busy. Their late results must not bring an upload back.
TEST_F(CloudSendFlow, PreparationRunningAtPauseEndsWithoutEffect)
{
    prepare(2 * MiB, 1);
    hold(QStringLiteral("authorize"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return routed(QStringLiteral("authorize")) == 1; }, 30000));
    pause();
    EXPECT_TRUE(job()->uploads.empty());
    EXPECT_FALSE(job()->source->is_open());
    // The held authorization and any preparation finish into a stopped epoch.
    harness.host.service().release_cloud();
    // Waits until the late results have really arrived; checking earlier would prove nothing about
    // how they are treated.
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return job()->cpu_owner->idle() && job()->outstanding_bodies->load() == 0; }, 30000));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
    EXPECT_TRUE(job()->uploads.empty());
    resume();
    ASSERT_TRUE(finished());
    expect_completed();
    // Both segments were prepared again after the resume, since the pause had emptied the map.
    EXPECT_EQ(harness.service_file(*send).value(QStringLiteral("committed_segments")).toInt(), 2);
}

// The save is blocked in the gate, so the first resume cannot take effect yet. The second pause
// must cancel that waiting resume, otherwise the job would start running as soon as the save
// ended.
TEST_F(CloudSendFlow, ResumeWaitsForTheStorageWriteAndAPauseEndsTheWait)
{
    prepare(2 * MiB, 1);
    gate.close();
    harness.before_save = [this] { gate.pass(); };
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() == 1; }, 60000));
    pause();
    resume();
    // Still saving: the job stays paused and checks again every 10 ms.
    EXPECT_TRUE(job()->paused);
    const quint64 waited_under = send->transfer->control_generation();
    pause();
    // Each accepted pause or resume here belongs to a control generation; a changed number is how
    // the waiting resume can be told from the current wish.
    EXPECT_NE(send->transfer->control_generation(), waited_under);
    gate.open();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return !job()->storage_commit_pending && job()->storage_owner->idle(); }, 30000));
    // The wait ended with the second pause: nothing resumed the job.
    EXPECT_TRUE(job()->paused);
    EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::paused);
    // Cleared only after the storage owner is idle, so no worker is inside the function while it
    // is replaced.
    harness.before_save = {};
    resume();
    ASSERT_TRUE(finished());
    expect_completed();
    EXPECT_EQ(harness.service_file(*send).value(QStringLiteral("committed_segments")).toInt(), 2);
    EXPECT_EQ(harness.saved_checkpoints().back().next_committed_segment, 2u);
}

// A save that ends during a pause is durable, but the transfer's resume metadata is left alone.
// The job marks the checkpoint as unpublished and the metadata appears after the resume.
TEST_F(CloudSendFlow, CheckpointSavedWhilePausedIsPublishedAfterResume)
{
    prepare(2 * MiB, 1);
    gate.close();
    harness.before_save = [this] { gate.pass(); };
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() == 1; }, 60000));
    pause();
    gate.open();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return job()->checkpoint_unpublished; }, 30000));
    EXPECT_FALSE(send->transfer->resume_metadata().has_value());
    harness.before_save = {};
    resume();
    ASSERT_TRUE(finished());
    expect_completed();
    const auto metadata = send->transfer->resume_metadata();
    ASSERT_TRUE(metadata);
    EXPECT_TRUE(metadata->resume_eligible);
    // The offset is in bytes: two committed segments of 1 MiB each.
    EXPECT_EQ(metadata->staked_offset, 2 * MiB);
}

// The authorize reply stays held throughout, so quiescence here comes from the cancel abandoning
// the request and not from an answer.
TEST_F(CloudSendFlow, CancelIsQuiescentOnceTheBodiesAreReleased)
{
    prepare(MiB, 1);
    hold(QStringLiteral("authorize"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return job()->outstanding_bodies->load() > 0; }, 30000));
    const QString id = send->transfer->id();
    ASSERT_TRUE(send->transfer->cancel());
    bool quiet_at_once = true;
    in_loop([&] {
        transport->cancel(id);
        // Asked in the same event loop turn as the cancel, before the deferred deletions can
        // release the request bodies.
        quiet_at_once = transport->is_quiescent(id);
    });
    EXPECT_FALSE(quiet_at_once);
    ASSERT_TRUE(vf::test_support::wait_until([&] { return transport->is_quiescent(id); }, 30000));
    EXPECT_EQ(job()->outstanding_bodies->load(), 0u);
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
}

TEST_F(CloudSendFlow, DeferredStartCanBeCancelledAndLeavesNothing)
{
    prepare(2 * MiB, 1);
    gate.close();
    harness.before_save = [this] { gate.pass(); };
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() == 1; }, 60000));
    // Copies the shared pointer, so the old job stays alive and can be compared even if the
    // transport were to replace it.
    const auto old = job();
    in_loop([this] { start(); });
    // The storage write is running: the new start waits and the old job is stopped.
    EXPECT_EQ(job(), old);
    EXPECT_TRUE(old->cancelled);
    // Only the transport is told. This has to drop the waiting start as well as the old job.
    in_loop([this] { transport->cancel(send->transfer->id()); });
    gate.open();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return transport->is_quiescent(send->transfer->id()); }, 30000));
    // Nothing started after the cancel: no second job and no further request.
    const int authorizations = routed(QStringLiteral("authorize"));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return old->storage_owner->idle(); }, 30000));
    EXPECT_EQ(job(), old);
    // The baseline was taken once the transport was quiescent, so a deferred start that still ran
    // would show up as an extra authorization or a different job.
    EXPECT_EQ(routed(QStringLiteral("authorize")), authorizations);
}

// Restarts through start() instead of the transport's resume(), with a context that says 0 while
// the saved checkpoint says 2. The new job has to begin at 2.
TEST_F(CloudSendFlow, RestartWithAnOlderCheckpointContinuesFromTheNewerOne)
{
    prepare(4 * MiB, 1);
    hold(QStringLiteral("confirm"), 2);
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            const auto saved = harness.saved_checkpoints();
            return !saved.empty() && saved.back().next_committed_segment == 2 && !job()->storage_commit_pending
                && job()->storage_owner->idle();
        },
        60000));
    pause();
    harness.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return job()->cpu_owner->idle() && job()->outstanding_bodies->load() == 0; }, 30000));
    // The context still carries the checkpoint the transfer was admitted with.
    ASSERT_EQ(send->context.checkpoint->next_committed_segment, 0u);
    ASSERT_TRUE(send->transfer->resume());
    in_loop([this] { start(); });
    ASSERT_TRUE(job());
    EXPECT_EQ(job()->committed_segments, 2u);
    ASSERT_TRUE(finished());
    expect_completed();
    const QJsonObject file = harness.service_file(*send);
    for (const QJsonValue &segment : file.value(QStringLiteral("segments")).toArray()) {
        const QJsonObject s = segment.toObject();
        // A restart from 0 would have authorized segments 0 and 1 a second time. Segments 2 and 3
        // may rightly be authorized again, so they are not checked.
        if (s.value(QStringLiteral("segment_index")).toInt() < 2) {
            EXPECT_EQ(s.value(QStringLiteral("authorizations")).toInt(), 1);
        }
    }
}

// A single failed save ends the send, and no resume metadata is published, because nothing durable
// stands behind it.
TEST_F(CloudSendFlow, FailedSaveEndsTheSend)
{
    prepare(MiB, 1);
    harness.fail_saves = 1;
    start();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::network_error, QStringLiteral("Could not durably save cloud upload progress."));
    EXPECT_FALSE(send->transfer->resume_metadata().has_value());
}

// Destroys the transport while request bodies are out and a confirmation is held, then releases
// the reply into its absence.
TEST_F(CloudSendFlow, DestroyingTheTransportMidWorkTouchesNothingAfterwards)
{
    prepare(8 * MiB, 4);
    hold(QStringLiteral("confirm"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return job() && job()->outstanding_bodies->load() > 0 && routed(QStringLiteral("confirm")) >= 1; }, 30000));
    // finished() cannot be used after this, since it dereferences the transport. The resources
    // belong to the harness too and outlive it, so their counters show when the work has drained.
    in_loop([this] { transport.reset(); });
    harness.host.service().release_cloud();
    const auto &resources = harness.resources;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            const auto s = resources->snapshot();
            return s.outstanding_cpu == 0 && s.outstanding_io == 0 && s.outstanding_checkpoint == 0
                && s.managed_reserved_bytes == 0;
        },
        30000));
}

// The source is changed between admission and start, so opening it must fail before a request is
// sent.
TEST_F(CloudSendFlow, SourceThatCannotBeOpenedAsTheSameFile)
{
    struct Case
    {
        const char *name;
        std::function<void(CloudTransportSend &)> change;
        RelayErrorCategory category;
    };
    const std::vector<Case> cases = {
        { "missing", [](CloudTransportSend &s) { ASSERT_TRUE(QFile::remove(s.path)); }, RelayErrorCategory::local_file_missing },
        { "appended", [](CloudTransportSend &s) {
              QFile file(s.path);
              ASSERT_TRUE(file.open(QIODevice::Append));
              file.write("more");
          }, RelayErrorCategory::local_file_changed },
        { "truncated", [](CloudTransportSend &s) { ASSERT_TRUE(QFile::resize(s.path, 10)); }, RelayErrorCategory::local_file_changed },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the next start() build a transport from the newly prepared send instead of reusing
        // the one from the previous case.
        transport.reset();
        prepare(MiB, 1);
        c.change(*send);
        start();
        // Checked straight after start() without a wait: the source is opened, and the failure
        // set, within the call itself.
        expect_failed(c.category, QStringLiteral("The selected file is unavailable or changed."));
        EXPECT_TRUE(job()->stopped);
        EXPECT_EQ(routed(QStringLiteral("authorize")), 0);
    }
}

// Path, size and contents are the same as before, so the refusal cannot rest on those.
TEST_F(CloudSendFlow, SourceReplacedByAnotherFileCannotBeResumed)
{
    prepare(MiB, 1);
    const QByteArray bytes = send->bytes;
    ASSERT_TRUE(QFile::remove(send->path));
    {
        // The block closes the file and flushes its bytes before the start; otherwise a short file
        // could fail for the wrong reason.
        QFile other(send->path);
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        ASSERT_EQ(other.write(bytes), bytes.size());
    }
    start();
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be resumed safely."));
    EXPECT_EQ(routed(QStringLiteral("authorize")), 0);
}

TEST_F(CloudSendFlow, SourceLockedByAnotherProgram)
{
    prepare(MiB, 1);
    // POSIX record locks do not conflict within one process, so another process has to take the
    // lock. The constructor's result is checked before the start, as without the lock the send
    // would simply succeed.
    vf::test_support::FileWriteLockProcess lock(QStringLiteral(VF_PLATFORM_TEST_HELPER), QStringLiteral("posix"), send->path);
    ASSERT_TRUE(lock.locked()) << lock.answer().toStdString();
    start();
    expect_failed(RelayErrorCategory::local_file_in_use, QStringLiteral("The selected file is unavailable or changed."));
    EXPECT_EQ(routed(QStringLiteral("authorize")), 0);
}

// The file changes before the test turns the event loop again, so the start has already accepted
// the source. Authorizations may still go out; what must not happen is a put.
TEST_F(CloudSendFlow, SourceChangedAfterTheStartIsNeverUploaded)
{
    prepare(2 * MiB, 1);
    start();
    touch_source();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be uploaded safely."));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
}

// The read runs only after the file has changed, so the preparation itself meets the changed
// source. The reported failure must still name the file.
TEST_F(CloudSendFlow, SourceChangedBeforeItsReadRanIsTheFilesFaultNotThePreparations)
{
    prepare(MiB, 1);
    // Every I/O worker busy with a stage of another owner: the segment's read waits its turn.
    QObject other;
    auto blocker = harness.resources->register_owner(&other, 256);
    ASSERT_TRUE(blocker);
    gate.close();
    constexpr int blocking = 64;
    for (int i = 0; i < blocking; ++i)
        ASSERT_TRUE(harness.resources->submit_io(blocker, [this](const std::atomic_bool &) { gate.pass(); },
                                                 [](std::exception_ptr) {}));
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() > 0; }));
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            return job() && job()->uploads.count(0) && job()->uploads.at(0)->preparation
                && job()->uploads.at(0)->preparation->stage == 1;
        },
        30000));
    // Fewer arrivals than submitted tasks means some are still queued, so the I/O workers are all
    // held and the segment's read has not run. If this fails, 64 tasks were too few to fill the
    // workers.
    ASSERT_LT(gate.arrived(), blocking);
    touch_source();
    gate.open();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be uploaded safely."));
    EXPECT_EQ(routed(QStringLiteral("authorize")), 0);
    // The queued tasks use the gate and are registered under the local object, so they must be
    // done before the test returns.
    ASSERT_TRUE(vf::test_support::wait_until([&] { return blocker->idle(); }));
}

// The segment was in order when its authorization was requested. The source is checked again when
// the grant arrives, before the bytes go out.
TEST_F(CloudSendFlow, SourceChangedWhileTheGrantIsOnItsWayIsNotPut)
{
    prepare(MiB, 1);
    hold(QStringLiteral("authorize"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return routed(QStringLiteral("authorize")) == 1; }, 30000));
    touch_source();
    harness.host.service().release_cloud();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be uploaded safely."));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
}

// The save is stopped in the gate while the file changes. It still completes, giving one saved
// checkpoint, but the source is checked again before publication and the metadata stays empty.
TEST_F(CloudSendFlow, SourceChangedBetweenSaveAndPublicationPublishesNothing)
{
    prepare(MiB, 1);
    gate.close();
    harness.before_save = [this] { gate.pass(); };
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return gate.arrived() == 1; }, 60000));
    touch_source();
    gate.open();
    ASSERT_TRUE(finished());
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be uploaded safely."));
    EXPECT_FALSE(send->transfer->resume_metadata().has_value());
    EXPECT_EQ(harness.saved_checkpoints().size(), 1u);
}

TEST_F(CloudSendFlow, SourceChangedWhilePausedCannotBeResumed)
{
    prepare(2 * MiB, 1);
    hold(QStringLiteral("authorize"), 0);
    start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return routed(QStringLiteral("authorize")) == 1; }, 30000));
    pause();
    harness.host.service().release_cloud();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return job()->cpu_owner->idle() && job()->outstanding_bodies->load() == 0; }, 30000));
    // Changed only after the released reply and the workers have finished, so the failure can come
    // only from the resume.
    touch_source();
    resume();
    // Checked without a wait, as the resume itself finds the change. The wording says "resumed",
    // unlike a change found while sending, which says "uploaded".
    expect_failed(RelayErrorCategory::local_file_changed,
                  QStringLiteral("The selected file changed and cannot be resumed safely."));
    EXPECT_EQ(routed(QStringLiteral("object_put")), 0);
}

// 40 MiB + 3 bytes makes 41 segments, the last of 3 bytes, so the window of 16 is filled and
// refilled and a short tail is covered as well.
TEST_F(CloudSendFlow, ReservedMemoryStaysWithinTheSegmentWindow)
{
    prepare(40 * MiB + 3, 1);
    start();
    // Segments not yet committed hold at most 16 reservations; committed ones keep theirs only
    // to fund their checkpoint, holding no bytes.
    std::uint64_t most_reserved = 0;
    std::uint64_t most_resident = 0;
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] {
            if (job()) {
                std::uint64_t reserved = 0;
                for (const auto &[index, upload] : job()->uploads)
                    if (!upload->committed && upload->reservation)
                        reserved += upload->reservation->granted_bytes();
                most_reserved = std::max(most_reserved, reserved);
            }
            most_resident = std::max(most_resident, harness.resources->snapshot().managed_resident_bytes);
            return job() && job()->stopped && transport->is_quiescent(send->transfer->id());
        },
        60000));
    expect_completed();
    // Each reservation is at most 32 MiB + 512 KiB, so sixteen come to 520 MiB.
    EXPECT_LE(most_reserved, 16u * (33554432 + 524288));
    // Shows that the polls did see a reservation; without this the upper limit could pass on a
    // peak of zero.
    EXPECT_GT(most_reserved, 0u);
    // Bytes really held are far fewer than those reserved: 2 MiB + 28 for each of 16 segments,
    // 33554880 in total.
    EXPECT_LE(most_resident, 16u * (2 * MiB + 28));
    // At the end the reservations kept for checkpoints have been returned too.
    EXPECT_EQ(harness.resources->snapshot().managed_reserved_bytes, 0u);
}

TEST_F(CloudSendFlow, ConstrainedGovernorShowsTheSegmentWaitingForMemory)
{
    prepare(MiB, 1);
    // Shared with the sampling callback, which keeps its own reference for as long as the
    // resources exist, and atomic so that it can be read from another thread.
    auto sample = std::make_shared<std::atomic<bool>>(true);
    send->context.resources = std::make_shared<TransferResources>(TransferResourceLimits {}, [sample] {
        auto memory = vf::test_support::host_memory();
        memory.host_valid = sample->load();
        return memory;
    });
    // The harness must point at the same resources as the send, or its own snapshots would
    // describe an unused set.
    harness.resources = send->context.resources;
    sample->store(false);
    // The changed flag counts only once memory is sampled again, so the refresh follows the store,
    // here and when the sample becomes valid again.
    send->context.resources->refresh_memory();
    ASSERT_TRUE(send->context.resources->snapshot().memory_constrained);
    start();
    ASSERT_TRUE(vf::test_support::wait_until(
        [&] { return send->transfer->snapshot().activity.phase == QLatin1String("waiting_for_transfer_memory"); },
        30000));
    // Waiting for memory is an activity within the transferring state, not a pause or a failure,
    // so the send goes on by itself once memory is available.
    EXPECT_EQ(send->transfer->snapshot().state, RelayTransferState::transferring);
    sample->store(true);
    send->context.resources->refresh_memory();
    ASSERT_TRUE(finished());
    expect_completed();
}

} // namespace cloud_send_flow_test
} // namespace vorlen::native
