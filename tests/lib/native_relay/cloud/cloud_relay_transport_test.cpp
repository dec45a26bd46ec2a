// The cloud transport's start and restore checks, applied straight to the transfer, and how a
// job's failure reaches it: no network, a real governor and a real (empty) file.

#include "native_relay/cloud/cloud_relay_transport.h"
#include "native_relay/cloud/cloud_relay_transport_p.h"
#include "native_relay/cloud/cloud_segment_retry.h"

#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/send/local_relay_source.h"
#include "support/qt_gtest_printers.h"
#include "support/wait_until.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace vorlen::native {
namespace cloud_relay_transport_test {

using desktop::relay::RelayErrorCategory;
using desktop::relay::RelayResumeMetadata;
using desktop::relay::RelayTransfer;
using desktop::relay::RelayTransferDirection;
using desktop::relay::RelayTransferState;
using desktop::relay::RelayTransportEvent;
using desktop::relay::RelayTransportEventType;

// Yields a random id in lower case without braces. The refusal cases below upper-case or brace
// this same id, and both forms are turned down, so the fixture depends on this exact spelling.
QString uuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Holds one real empty file and the ids, identity and governor that contexts, checkpoints and
// requests are built from. GoogleTest makes a new fixture object for each test, so ids and folder
// are not shared between tests.
class CloudTransportStart : public ::testing::Test
{
protected:
    // A fatal assertion here keeps the test body from running, so the tests can rely on path and
    // identity being set.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        path = folder.filePath(QStringLiteral("empty.bin"));
        // Opening for writing creates the file; nothing is written, so its length of 0 agrees with
        // the logical_size and snapshot size used below.
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.close();
        // The identity is read back through the source class itself rather than made up, so
        // requests and checkpoints that carry it describe the file on disk.
        LocalRelaySource probe(path, QString(), QString(), false);
        QString error;
        ASSERT_TRUE(probe.open(&error)) << error.toStdString();
        identity = probe.identity().source_identity_json;
    }

    // A context every check passes: an empty file, so an accepted start completes at once.
    CloudTransferContext base() const
    {
        CloudTransferContext c;
        c.transfer_id = transfer_id;
        c.file_id = file_id;
        c.generation = 1;
        c.attempt = 1;
        c.frames_per_segment = 8;
        c.logical_size = 0;
        c.api_origin = QUrl(QStringLiteral("https://api.example.test"));
        // This origin ends in a slash and api_origin does not, so the base context covers both
        // spellings of a bare origin.
        c.edge_origin = QUrl(QStringLiteral("https://edge.example.test/"));
        // The key length is exact: cases below shorten it to 31 bytes and lengthen it to 33, and
        // both are refused.
        c.job_key = QByteArray(32, '\x11');
        c.owner_identity = QStringLiteral("account-ada");
        c.session_cookie = QStringLiteral("cookie");
        // The pointer is copied, so contexts made within one test share a single governor. The
        // case that resets it clears its own copy and leaves the fixture's intact.
        c.resources = resources;
        return c;
    }

    // Mirrors the context field by field, so a restore from the result has nothing to disagree
    // with until a case alters it. Direction and next_committed_segment keep their defaults.
    CloudCheckpoint checkpoint_of(const CloudTransferContext &c) const
    {
        CloudCheckpoint k;
        // The version follows background_upload at the moment of the call, so a staged case has to
        // set that flag first; otherwise it would get a version 5 checkpoint, which a staged start
        // refuses.
        k.checkpoint_version = c.background_upload ? 6 : 5;
        k.transfer_id = c.transfer_id;
        k.file_id = c.file_id;
        k.owner_identity = c.owner_identity;
        k.source_identity = identity;
        k.secret_ref = QStringLiteral("cloud-send-ref");
        k.generation = c.generation;
        k.attempt = c.attempt;
        k.frames_per_segment = c.frames_per_segment;
        k.logical_size = c.logical_size;
        k.commitment_chain = QString(64, u'0');
        k.api_origin = c.api_origin;
        k.edge_origin = c.edge_origin;
        return k;
    }

    // Builds the transfer that receives the outcome. Its own file list is separate from the
    // request later handed to start_send, so the two can differ in length.
    std::shared_ptr<RelayTransfer> transfer(int files = 1) const
    {
        desktop::relay::StartRelaySendRequest request;
        for (int i = 0; i < files; ++i) {
            desktop::relay::RelayFileSnapshot file;
            file.local_path = path;
            file.size = 0;
            file.source_identity_json = identity;
            request.files.append(file);
        }
        // The runtime moves a transfer to preparing before its transport starts.
        auto made = std::make_shared<RelayTransfer>(uuid(), request, desktop::relay::RelayRetryPolicy {});
        made->begin_preparing();
        return made;
    }

    // Wraps two argument-free callbacks in the signatures the transport expects. A lambda that
    // returns a plain context also fits, because it converts to the optional.
    std::unique_ptr<CloudRelayTransport> transport(std::function<std::optional<CloudTransferContext>()> provide,
                                                   std::function<std::optional<CloudCheckpoint>()> load = {})
    {
        // The loader stays empty when load is empty. Wrapping it regardless would give the
        // transport a callable that looks usable but throws std::bad_function_call when invoked.
        CloudRelayTransport::CheckpointLoader loader;
        if (load)
            loader = [load](const std::shared_ptr<RelayTransfer> &, RelayTransferDirection,
                            const RelayResumeMetadata &) { return load(); };
        // Saving a checkpoint reports success without storing anything, and the final checkpoint
        // callback is left empty.
        return std::make_unique<CloudRelayTransport>(
            [provide](const std::shared_ptr<RelayTransfer> &, RelayTransferDirection) {
                return provide();
            },
            loader, [](const CloudCheckpoint &) { return true; }, CloudRelayTransport::CheckpointCallback {});
    }

    QTemporaryDir folder;
    QString path;
    QString identity;
    // Both ids are fixed for the life of the fixture, so separate calls to base() in one test
    // describe the same transfer and file.
    QString transfer_id = uuid();
    QString file_id = uuid();
    std::shared_ptr<TransferResources> resources = std::make_shared<TransferResources>();
};

// Checks a refusal by its effect on the transfer: failed state, unsupported category and the exact
// message. The expectations are non-fatal, so a loop over cases goes on after a mismatch.
void expect_refused(const std::shared_ptr<RelayTransfer> &transfer, const QString &message)
{
    // One snapshot serves the three checks, so they describe the same moment.
    const auto snapshot = transfer->snapshot();
    EXPECT_EQ(snapshot.state, RelayTransferState::failed);
    EXPECT_EQ(snapshot.last_error_category, RelayErrorCategory::unsupported);
    EXPECT_EQ(snapshot.safe_error_message, message);
}

// Each case starts from base(), which is accepted, and spoils it in one respect. The refusal can
// then be put down to that change, although the message is the same for them all.
TEST_F(CloudTransportStart, RefusesEveryContextThatFailsACheck)
{
    // The name labels a failure through SCOPED_TRACE; change edits a private copy of the base
    // context.
    struct Case
    {
        const char *name;
        std::function<void(CloudTransferContext &)> change;
    };
    const auto http = [](const char *url) { return QUrl(QString::fromLatin1(url)); };
    const std::vector<Case> cases = {
        { "upper-case transfer id", [](auto &c) { c.transfer_id = c.transfer_id.toUpper(); } },
        { "braced transfer id", [](auto &c) { c.transfer_id = QLatin1Char('{') + c.transfer_id + QLatin1Char('}'); } },
        { "nil transfer id", [](auto &c) { c.transfer_id = QUuid().toString(QUuid::WithoutBraces); } },
        { "upper-case file id", [](auto &c) { c.file_id = c.file_id.toUpper(); } },
        { "key of 31 bytes", [](auto &c) { c.job_key.chop(1); } },
        { "key of 33 bytes", [](auto &c) { c.job_key.append('x'); } },
        { "size below 0", [](auto &c) { c.logical_size = -1; } },
        { "2 frames per segment", [](auto &c) { c.frames_per_segment = 2; } },
        { "64 frames per segment", [](auto &c) { c.frames_per_segment = 64; } },
        { "generation 0", [](auto &c) { c.generation = 0; } },
        { "attempt 0", [](auto &c) { c.attempt = 0; } },
        { "no governor", [](auto &c) { c.resources.reset(); } },
        { "loopback http without either switch", [http](auto &c) { c.api_origin = http("http://127.0.0.1:8080"); } },
        { "localhost with loopback allowed", [http](auto &c) { c.allow_loopback_http = true; c.api_origin = http("http://localhost:8080"); } },
        { "edge on a remote http host", [http](auto &c) { c.diagnostic_overrides = true; c.edge_origin = http("http://edge.example.test"); } },
        { "origin with a path", [http](auto &c) { c.api_origin = http("https://api.example.test/api"); } },
        { "origin with a query", [http](auto &c) { c.api_origin = http("https://api.example.test/?a=1"); } },
        { "origin with a fragment", [http](auto &c) { c.edge_origin = http("https://edge.example.test/#f"); } },
        { "origin with user info", [http](auto &c) { c.api_origin = http("https://ada@api.example.test"); } },
        { "receiving context", [](auto &c) { c.direction = RelayTransferDirection::receive; } },
        { "staged without a checkpoint", [](auto &c) {
              // The three storage callbacks are present here, which leaves the absent checkpoint
              // as the one thing wrong.
              c.background_upload = true;
              c.load_staged_segment = [](quint64, QString *) { return std::optional<CloudUploadStagingSegment>(); };
              c.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) { return true; };
              c.save_staging_progress = [](const CloudUploadStagingProgress &, QString *) { return true; };
          } },
        { "staged with a version 5 checkpoint", [this](auto &c) {
              c.background_upload = true;
              c.load_staged_segment = [](quint64, QString *) { return std::optional<CloudUploadStagingSegment>(); };
              c.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) { return true; };
              c.save_staging_progress = [](const CloudUploadStagingProgress &, QString *) { return true; };
              // background_upload is already true, so checkpoint_of gives version 6, and the next
              // line lowers it to 5. Apart from that number the context matches the staged case
              // that is accepted below.
              c.checkpoint = checkpoint_of(c);
              c.checkpoint->checkpoint_version = 5;
          } },
        { "staged without a segment reader", [this](auto &c) {
              // From here on, three cases each leave out one storage callback and keep a valid
              // version 6 checkpoint, showing that reader, segment writer and progress writer are
              // required separately.
              c.background_upload = true;
              c.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) { return true; };
              c.save_staging_progress = [](const CloudUploadStagingProgress &, QString *) { return true; };
              c.checkpoint = checkpoint_of(c);
          } },
        { "staged without a segment writer", [this](auto &c) {
              c.background_upload = true;
              c.load_staged_segment = [](quint64, QString *) { return std::optional<CloudUploadStagingSegment>(); };
              c.save_staging_progress = [](const CloudUploadStagingProgress &, QString *) { return true; };
              c.checkpoint = checkpoint_of(c);
          } },
        { "staged without a progress writer", [this](auto &c) {
              c.background_upload = true;
              c.load_staged_segment = [](quint64, QString *) { return std::optional<CloudUploadStagingSegment>(); };
              c.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) { return true; };
              c.checkpoint = checkpoint_of(c);
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudTransferContext context = base();
        c.change(context);
        const auto target = transfer();
        // The context is captured by value after the change, so the transport is given the spoiled
        // version.
        auto made = transport([context] { return context; });
        desktop::relay::StartRelaySendRequest request;
        // The request names the real file with its true size and identity, so the request itself
        // gives no ground for refusal.
        request.files = { desktop::relay::RelayFileSnapshot { path, {}, 0, 0, identity, {} } };
        made->start_send(target, request);
        expect_refused(target, QStringLiteral("Cloud transfer context is invalid."));
        // No job may be left behind: a refused context is turned away without becoming the
        // transport's current job.
        EXPECT_EQ(made->current_job(), nullptr);
    }
}

// The counterpart of the refusal table: contexts close to the refused ones that must still start.
TEST_F(CloudTransportStart, AcceptsTheLoopbackServiceWithEitherSwitchAndHttpsAlways)
{
    struct Case
    {
        const char *name;
        std::function<void(CloudTransferContext &)> change;
    };
    const std::vector<Case> cases = {
        { "https with a single slash", [](auto &c) { c.api_origin = QUrl(QStringLiteral("https://api.example.test/")); } },
        { "loopback with the overrides", [](auto &c) {
              c.diagnostic_overrides = true;
              c.api_origin = QUrl(QStringLiteral("http://127.0.0.1:8080"));
              c.edge_origin = QUrl(QStringLiteral("http://127.0.0.1:8081"));
          } },
        { "loopback with the local-service switch", [](auto &c) {
              // Only the API origin moves to loopback while the edge stays on https, so the two
              // origins need not use the same scheme. The IPv6 case does the reverse.
              c.allow_loopback_http = true;
              c.api_origin = QUrl(QStringLiteral("http://127.0.0.1:8080"));
          } },
        { "IPv6 loopback with the local-service switch", [](auto &c) {
              c.allow_loopback_http = true;
              c.edge_origin = QUrl(QStringLiteral("http://[::1]:8081"));
          } },
        { "staged with its checkpoint and storage", [this](auto &c) {
              // Supplies together everything the staged refusal cases omit one at a time: the
              // flag, three callbacks and a version 6 checkpoint. The flag is set before
              // checkpoint_of reads it.
              c.background_upload = true;
              c.load_staged_segment = [](quint64, QString *) { return std::optional<CloudUploadStagingSegment>(); };
              c.save_staged_segment = [](const CloudUploadStagingSegment &, QString *) { return true; };
              c.save_staging_progress = [](const CloudUploadStagingProgress &, QString *) { return true; };
              c.checkpoint = checkpoint_of(c);
          } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CloudTransferContext context = base();
        c.change(context);
        const auto target = transfer();
        auto made = transport([context] { return context; });
        desktop::relay::StartRelaySendRequest request;
        request.files = { desktop::relay::RelayFileSnapshot { path, {}, 0, 0, identity, {} } };
        made->start_send(target, request);
        // An accepted start may proceed after start_send returns, so the state is polled. Either
        // transferring or a terminal state ends the wait, since an empty file can finish before
        // transferring is ever observed.
        ASSERT_TRUE(vf::test_support::wait_until([&] {
            return desktop::relay::relay_is_terminal_state(target->snapshot().state)
                || target->snapshot().state == RelayTransferState::transferring;
        }));
        const auto snapshot = target->snapshot();
        // A terminal state may also be a failure, so that is ruled out here, with the transfer's
        // own message printed to show which check objected.
        EXPECT_NE(snapshot.state, RelayTransferState::failed) << snapshot.safe_error_message.toStdString();
        // Fatal because the next line dereferences the job.
        ASSERT_NE(made->current_job(), nullptr);
        // The job must carry the switch as the provider gave it, set or unset.
        EXPECT_EQ(made->current_job()->context.allow_loopback_http, context.allow_loopback_http);
    }
}

// Loosening the origin check must not loosen timing. The three values of 5 are honoured under
// diagnostic_overrides and ignored without it.
TEST_F(CloudTransportStart, LocalServiceSwitchLeavesDeadlinesRetriesAndClockAlone)
{
    CloudTransferContext context = base();
    context.allow_loopback_http = true;
    context.api_origin = QUrl(QStringLiteral("http://127.0.0.1:8080"));
    context.response_deadline_ms = 5;
    context.payload_deadline_ms = 5;
    context.upload_retry_base_ms = 5;
    // With diagnostic_overrides false the requested 5 ms gives way to the fixed values: 30000 for
    // the response, 300000 for the payload and 1000 for the retry base.
    EXPECT_EQ(cloud_retry::response_deadline_ms(context.diagnostic_overrides, context.response_deadline_ms), 30000);
    EXPECT_EQ(cloud_retry::payload_deadline_ms(context.diagnostic_overrides, context.payload_deadline_ms), 300000);
    EXPECT_EQ(cloud_retry::retry_base_ms(context.diagnostic_overrides, context.upload_retry_base_ms), 1000);
    // Same context, one flag changed: the helpers now return the requested 5.
    context.diagnostic_overrides = true;
    EXPECT_EQ(cloud_retry::response_deadline_ms(context.diagnostic_overrides, context.response_deadline_ms), 5);
    EXPECT_EQ(cloud_retry::retry_base_ms(context.diagnostic_overrides, context.upload_retry_base_ms), 5);
}

// Here the context is always the unaltered base(), so a refusal must come from the request or the
// checkpoint.
TEST_F(CloudTransportStart, RefusesRequestsAndCheckpointsThatDoNotFit)
{
    // Runs one attempt on a fresh transfer and transport. act chooses between start and restore,
    // load supplies the checkpoint, and files sets the length of the transfer's own list.
    const auto refused = [this](std::function<void(CloudRelayTransport &, const std::shared_ptr<RelayTransfer> &)> act,
                                std::function<std::optional<CloudCheckpoint>()> load, int files,
                                const QString &message) {
        const CloudTransferContext context = base();
        const auto target = transfer(files);
        auto made = transport([context] { return context; }, load);
        act(*made, target);
        expect_refused(target, message);
    };
    // Returns an action that builds a request of count files when it runs. The identical entries
    // are harmless because only their number matters to these cases.
    const auto send_files = [this](int count) {
        return [this, count](CloudRelayTransport &t, const std::shared_ptr<RelayTransfer> &target) {
            desktop::relay::StartRelaySendRequest request;
            for (int i = 0; i < count; ++i)
                request.files.append({ path, {}, 0, 0, identity, {} });
            t.start_send(target, request);
        };
    };
    // The resume metadata is left at its defaults; the checkpoint reaches the transport through
    // the loader instead.
    const auto restore = [this](CloudRelayTransport &t, const std::shared_ptr<RelayTransfer> &target) {
        desktop::relay::StartRelaySendRequest request;
        request.files.append({ path, {}, 0, 0, identity, {} });
        t.restore_send(target, request, RelayResumeMetadata {});
    };
    // The transfer itself holds one file in both calls, so it is the length of the request passed
    // to start_send, 0 or 2, that brings the refusal.
    refused(send_files(0), {}, 1, QStringLiteral("Cloud transport requires one file per lane."));
    refused(send_files(2), {}, 1, QStringLiteral("Cloud transport requires one file per lane."));
    // Having no loader at all and having a loader that finds nothing end in the same message.
    refused(restore, {}, 1, QStringLiteral("Cloud checkpoint context is unavailable."));
    refused(restore, [] { return std::optional<CloudCheckpoint>(); }, 1,
            QStringLiteral("Cloud checkpoint context is unavailable."));

    struct Case
    {
        const char *name;
        std::function<void(CloudCheckpoint &)> change;
        QString message;
    };
    // Each change makes the checkpoint malformed or sets it against the context: generation 2
    // against 1, size 5 against 0, another origin or file id. A next_committed_segment of 1 is
    // refused because the file is empty.
    const std::vector<Case> cases = {
        { "malformed", [](CloudCheckpoint &k) { k.secret_ref = QStringLiteral("bad ref"); }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "another file", [](CloudCheckpoint &k) { k.file_id = uuid(); }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "another generation", [](CloudCheckpoint &k) { k.generation = 2; }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "another size", [](CloudCheckpoint &k) { k.logical_size = 5; }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "another origin", [](CloudCheckpoint &k) { k.api_origin = QUrl(QStringLiteral("https://other.example.test")); }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "beyond the file", [](CloudCheckpoint &k) { k.next_committed_segment = 1; }, QStringLiteral("Cloud checkpoint is invalid.") },
        { "receiving side", [this](CloudCheckpoint &k) {
              // A receive checkpoint offered to a send gets its own message. Both paths are filled
              // in, so the direction is what stands out as wrong rather than a missing path;
              // neither file is created.
              k.direction = CloudCheckpointDirection::receive;
              k.partial_path = folder.filePath(QStringLiteral("a.part"));
              k.output_path = folder.filePath(QStringLiteral("a"));
          }, QStringLiteral("Cloud checkpoint direction is invalid.") },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // This base() and the one inside refused agree because both read the fixture's ids, so the
        // checkpoint fits until the case changes it.
        CloudCheckpoint k = checkpoint_of(base());
        c.change(k);
        refused(restore, [k] { return std::optional<CloudCheckpoint>(k); }, 1, c.message);
    }
}

// A receive needs a receiving context, and a restore the checkpoint it continues from.
TEST_F(CloudTransportStart, ReceivingNeedsAReceiveContextAndARestoreItsCheckpoint)
{
    const CloudTransferContext context = base();
    // Counts how often the transport asks for a context, which reveals how far each call got
    // before it was refused.
    int asked = 0;
    auto made = transport([&asked, context] {
        ++asked;
        return context;
    });
    desktop::relay::StartRelayReceiveRequest request;
    // Made directly rather than through transfer(), so it has not been moved to preparing; the
    // refusal must still leave it failed.
    const auto fresh = std::make_shared<RelayTransfer>(uuid(), request, desktop::relay::RelayRetryPolicy {});
    made->start_receive(fresh, request);
    expect_refused(fresh, QStringLiteral("Cloud transfer context is invalid."));
    // The fresh receive did fetch the context and then rejected it, since base() describes a send.
    EXPECT_EQ(asked, 1);
    const auto restored = std::make_shared<RelayTransfer>(uuid(), request, desktop::relay::RelayRetryPolicy {});
    made->restore_receive(restored, request, RelayResumeMetadata {});
    expect_refused(restored, QStringLiteral("Cloud checkpoint context is unavailable."));
    // Still 1: the restore gave up for want of a checkpoint before it asked for a context.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(made->current_job(), nullptr);
    bool answered = false;
    // The answer has to arrive before the call returns, because answered is tested straight
    // afterwards with no wait.
    made->fetch_download_metadata({}, [&answered](desktop::relay::RelayDownloadMetadata metadata) {
        answered = true;
        EXPECT_FALSE(metadata.ok);
        EXPECT_EQ(metadata.error, QStringLiteral("Cloud metadata requires a cloud context."));
    });
    EXPECT_TRUE(answered);
    // An empty callback must be tolerated; invoking it unchecked would throw
    // std::bad_function_call.
    made->fetch_download_metadata({}, {});
}

// Drives Job::fail directly on a running transfer to pin how an HTTP status maps to an error
// category, and whether the transfer can still be resumed afterwards.
TEST_F(CloudTransportStart, JobFailureCategoriesAndResumeEligibility)
{
    struct Case
    {
        int status;
        bool keep_resume;
        RelayErrorCategory category;
        bool eligible_after;
    };
    // Rate limiting and network errors, which include status 0, 408 and 503, keep the transfer
    // resumable without being asked. Other statuses lose it unless keep_resume is set: 403 with
    // the flag stays eligible, while 400 without it does not, though both are server_error.
    const std::vector<Case> cases = {
        { 429, false, RelayErrorCategory::rate_limited, true },
        { 0, false, RelayErrorCategory::network_error, true },
        { 408, false, RelayErrorCategory::network_error, true },
        { 503, false, RelayErrorCategory::network_error, true },
        { 401, false, RelayErrorCategory::auth_expired, false },
        { 404, false, RelayErrorCategory::server_error, false },
        { 403, true, RelayErrorCategory::server_error, true },
        { 400, false, RelayErrorCategory::server_error, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        const auto target = transfer();
        // The events are applied in the order a real start would produce them, and each must be
        // accepted, so that the failure hits a transfer already under way.
        for (auto type : { RelayTransportEventType::awaiting_receiver, RelayTransportEventType::connecting,
                           RelayTransportEventType::transfer_started }) {
            RelayTransportEvent event;
            event.type = type;
            ASSERT_TRUE(target->apply_transport_event(event));
        }
        RelayTransportEvent metadata;
        metadata.type = RelayTransportEventType::resume_metadata_updated;
        metadata.resume_metadata = RelayResumeMetadata {};
        metadata.resume_metadata->transfer_id = transfer_id;
        metadata.resume_metadata->resume_eligible = true;
        target->apply_transport_event(metadata);
        // Establishes that eligibility was true beforehand. Without this, the cases expecting
        // false could pass on metadata that was never eligible.
        ASSERT_TRUE(target->resume_metadata() && target->resume_metadata()->resume_eligible);

        // The provider returns nothing because start is never called; the transport merely serves
        // as the job's owner.
        auto made = transport([] { return std::optional<CloudTransferContext>(); });
        // Declared after the transport, so the job is destroyed first and its raw pointer stays
        // valid for its whole life.
        CloudRelayTransport::Job job(made.get());
        job.transfer = target;
        job.context = base();
        // Read after the events have been applied, so the job holds the transfer's current
        // generation.
        job.control_generation = target->control_generation();
        job.fail(c.status, QStringLiteral("Cloud segment request failed (HTTP %1).").arg(c.status), c.keep_resume);
        const auto snapshot = target->snapshot();
        EXPECT_EQ(snapshot.state, RelayTransferState::failed);
        EXPECT_EQ(snapshot.last_error_category, c.category);
        // The metadata itself must outlive the failure; just its eligibility flag may change.
        ASSERT_TRUE(target->resume_metadata());
        EXPECT_EQ(target->resume_metadata()->resume_eligible, c.eligible_after);
        EXPECT_TRUE(job.stopped);
    }
}

// Checks which segment's activity is shown for the whole transfer when several uploads are busy,
// and how a retry countdown is refreshed.
TEST_F(CloudTransportStart, ActivityFollowsTheLowestUncommittedSegmentUnlessARetryWaits)
{
    std::int64_t now_ns = 1'000'000'000;
    // Time stands still unless the test advances now_ns, which makes the countdown values exact.
    // The lambda refers to a local variable, so it has to be removed before the test returns.
    cloud_relay_transport_detail::set_steady_clock([&now_ns] { return now_ns; });
    const auto target = transfer();
    for (auto type : { RelayTransportEventType::awaiting_receiver, RelayTransportEventType::connecting,
                       RelayTransportEventType::transfer_started }) {
        RelayTransportEvent event;
        event.type = type;
        ASSERT_TRUE(target->apply_transport_event(event));
    }
    auto made = transport([] { return std::optional<CloudTransferContext>(); });
    CloudRelayTransport::Job job(made.get());
    job.transfer = target;
    job.context = base();
    job.control_generation = target->control_generation();
    // With segments 0 to 2 committed, segment 3 is the lowest uncommitted one and its record
    // decides what is published.
    job.committed_segments = 3;

    // No record for segment 3: nothing is published, whatever else is busy.
    job.uploads[4] = std::make_shared<CloudSendUpload>();
    job.activity_set(job.uploads[4]->activity, QStringLiteral("uploading"));
    EXPECT_TRUE(target->snapshot().activity.phase.isEmpty());

    job.uploads[3] = std::make_shared<CloudSendUpload>();
    job.activity_set(job.uploads[3]->activity, QStringLiteral("authorizing"));
    EXPECT_EQ(target->snapshot().activity.phase, QStringLiteral("authorizing"));

    // Renewing on segment 4 displaces the authorizing phase of segment 3, whereas plain uploading
    // on segment 4 published nothing earlier.
    job.activity_set(job.uploads[4]->activity, QStringLiteral("renewing_upload_access"));
    EXPECT_EQ(target->snapshot().activity.phase, QStringLiteral("renewing_upload_access"));

    job.uploads[5] = std::make_shared<CloudSendUpload>();
    // A retry wait takes precedence even from segment 5, above both other records, and brings its
    // delay and reason with it.
    job.activity_set(job.uploads[5]->activity, QStringLiteral("retry_wait"), 10000, QStringLiteral("service_unavailable"));
    EXPECT_EQ(target->snapshot().activity.phase, QStringLiteral("retry_wait"));
    EXPECT_EQ(target->snapshot().activity.retry_after_ms, 10000);
    // Four seconds pass, and publishing again without a new activity_set recomputes the remainder:
    // 10000 - 4000 = 6000 ms.
    now_ns += 4'000'000'000;
    job.publish_activity();
    EXPECT_EQ(target->snapshot().activity.retry_after_ms, 6000);
    EXPECT_EQ(target->snapshot().activity.reason, QStringLiteral("service_unavailable"));
    // Twelve seconds have now passed against a wait of ten, and the remainder stops at 0 instead
    // of reaching -2000.
    now_ns += 8'000'000'000;
    job.publish_activity();
    EXPECT_EQ(target->snapshot().activity.retry_after_ms, 0);

    // A paused or stopped job publishes nothing more.
    job.paused = true;
    // Segment 5 is no longer waiting, so a publish would change the phase; the snapshot staying at
    // retry_wait shows that pausing held it back.
    job.activity_set(job.uploads[5]->activity, QStringLiteral("uploading"));
    EXPECT_EQ(target->snapshot().activity.phase, QStringLiteral("retry_wait"));
    // Removes the clock that refers to now_ns before that variable goes out of scope, so later
    // tests cannot call it.
    cloud_relay_transport_detail::set_steady_clock({});
}

} // namespace cloud_relay_transport_test
} // namespace vorlen::native
