/*
 * Checks how refresh_relay_state turns the state of live transfers into queue rows, published
 * transfers and clean-up requests. ReductionHarness runs a send client over an inert transport;
 * tests feed events into a transfer, set whether the transport is quiet, run a pass and look at
 * the row. An ended transfer is settled only once its transport is quiet, after which its secrets,
 * partial file and resume record are given up. The bundle tests bind children to one parent row
 * and check the sums, names and errors shown there. The last tests let a second connection save a
 * pause or cancel between two passes.
 */
#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/relay/relay_bundle_safe_state.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/state/desktop_relay_resume_record.h"
#include "support/in_memory_secure_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

namespace agent_relay_reduction_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using namespace vorlen::desktop::relay;
using vf::relay_test::InertRelayTransport;
using vf::relay_test::RelayRuntimeHarness;
using vorlen::test::InMemorySecureStore;
using Service = AgentRelayRuntimeService;
using Record = DesktopTransferQueueRecord;
using QueueState = DesktopTransferQueueState;
using Type = RelayTransportEventType;

// One call of a clean-up dependency. Nothing is deleted here; the lists keep the calls in order so
// that a test can check what was handed over, why and how often.
struct Handoff
{
    QList<QString> items;
    QString reason;
};

// A runtime whose send client runs over an inert transport the test makes quiet or busy.
struct ReductionHarness
{
    // The dependencies have to exist before h is constructed, so a lambda that runs inside the
    // initialiser builds them. Their callbacks capture this and write into members of this struct.
    ReductionHarness()
        : h([this] {
            Service::Dependencies dependencies;
            dependencies.secure_store = &secrets;
            dependencies.clean_up_secrets = [this](QList<QString> refs, const QString &reason) {
                secret_handoffs.push_back({refs, reason});
            };
            dependencies.clean_up_files = [this](QList<QString> paths, const QString &reason) {
                file_handoffs.push_back({paths, reason});
            };
            dependencies.on_relay_transfer_changed = [this](const RelayTransferSnapshot &snapshot) {
                // The id is noted before on_announce runs. If that callback starts another pass,
                // the inner ids therefore follow the outer one in the list.
                announced.append(snapshot.transfer_id);
                // Most tests set no callback, and calling an empty std::function would throw.
                if (on_announce)
                    on_announce(snapshot);
            };
            return dependencies;
        }())
    {
        client = &h.install_client(DesktopTransferQueueDirection::send);
        // The cast is unchecked. It relies on install_client having put an InertRelayTransport
        // into the send runtime.
        transport = std::static_pointer_cast<InertRelayTransport>(h.impl().send_runtime.transport);
    }

    // An event the transfer refuses is a mistake in the test's sequence. ASSERT leaves just this
    // function, so the calling test goes on after recording the failure.
    static void apply(const std::shared_ptr<RelayTransfer> &transfer, RelayTransportEvent event)
    {
        ASSERT_TRUE(transfer->apply_transport_event(event)) << static_cast<int>(event.type);
    }
    static void apply(const std::shared_ptr<RelayTransfer> &transfer, Type type)
    {
        RelayTransportEvent event;
        event.type = type;
        apply(transfer, event);
    }

    // A transferring send with resume metadata for server_id, bound to a running record.
    std::shared_ptr<RelayTransfer> running_send(const QString &queue_id, const QString &server_id,
        const QString &payload_json = {}, qint32 retry_count = 0)
    {
        // A transfer moves by events, so it is taken through connecting and transfer_started
        // first; only then does the resume metadata arrive.
        auto transfer = client->start_send(StartRelaySendRequest{});
        apply(transfer, Type::connecting);
        apply(transfer, Type::transfer_started);
        RelayTransportEvent metadata;
        metadata.type = Type::resume_metadata_updated;
        RelayResumeMetadata resume;
        // The server's id differs from transfer->id(), which the runtime uses. Resume records and
        // canonical queue ids are built on the server's id.
        resume.transfer_id = server_id;
        resume.resume_eligible = true;
        metadata.resume_metadata = resume;
        apply(transfer, metadata);
        Record record;
        record.queue_id = queue_id;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::send;
        record.state = QueueState::running;
        record.workspace_id = QStringLiteral("private");
        // This binds row and transfer: a pass uses the runtime's transfer id to find the row it
        // has to update.
        record.transfer_id = transfer->id();
        // The reference contains the whole queue id, for example
        // "vf_relay_dero_zaru_auth:relay:send:srv-done", so the clean-up tests can tell whose
        // secret was handed over.
        record.secret_ref = QStringLiteral("vf_relay_dero_zaru_auth:") + queue_id;
        record.payload_json = payload_json;
        record.retry_count = retry_count;
        // EXPECT is used because ASSERT needs a function that returns void.
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, true, false));
        return transfer;
    }

    // Returns a copy, so a test can edit it and upsert it again, and a later pass does not change
    // it. An unknown id records a failure and gives an empty record, which the caller's own checks
    // then see.
    [[nodiscard]] Record record(const QString &queue_id) const
    {
        for (const Record &record : h.service->queue_records()) {
            if (record.queue_id == queue_id)
                return record;
        }
        ADD_FAILURE() << "no record " << queue_id.toStdString();
        return {};
    }

    InMemorySecureStore secrets;
    std::vector<Handoff> secret_handoffs;
    std::vector<Handoff> file_handoffs;
    QStringList announced;
    std::function<void(const RelayTransferSnapshot &)> on_announce;
    // Must stay below the secret store, the lists and on_announce: the runtime's callbacks use
    // them, and members declared earlier are built first and destroyed last.
    RelayRuntimeHarness h;
    RelayClient *client = nullptr;
    std::shared_ptr<InertRelayTransport> transport;
};

// Log lines of the runtime while the object lives.
struct LogCapture
{
    // Create this before the runtime whose lines are wanted, as logging goes to the directory only
    // from here on.
    LogCapture() { ::Logger::Init("reduction", triv::info, 1 << 20, 1, dir.path().toStdString(), false); }
    ~LogCapture() { ::Logger::ResetForTesting(); }
    // Reading resets the logger first, which ends the capture. Call it after the last line of
    // interest has been logged.
    QString text()
    {
        ::Logger::ResetForTesting();
        QString all;
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            QFile file(QDir(dir.path()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }
    // The destructor body resets the logger before this member removes the directory.
    QTemporaryDir dir;
};

// Two timers drive later passes: the regular one and a slower follow-up. An ended transfer whose
// transport is still busy must keep the regular one going, or its row would stay running longer
// than needed.
TEST(AgentRelayReduction, PassesKeepRunningWhileAnEndedTransferWaitsForItsTransport)
{
    ReductionHarness r;
    auto transfer = r.running_send(QStringLiteral("relay:send:srv-end"), QStringLiteral("srv-end"));
    // A running transfer is enough to start the regular timer.
    r.h.impl().schedule_relay_queue();
    ASSERT_TRUE(r.h.impl().schedule_timer.isActive());
    ReductionHarness::apply(transfer, Type::completed);

    // Nothing streams any more, but the row is reduced by the next regular pass, not only by
    // the slow follow-up.
    r.transport->quiescent = false;
    // The transfer is completed but the transport is not quiet, so this pass leaves the row
    // running and the timer active.
    r.h.impl().schedule_relay_queue();
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-end")).state, QueueState::running);
    EXPECT_TRUE(r.h.impl().schedule_timer.isActive());

    r.transport->quiescent = true;
    r.h.impl().schedule_relay_queue();
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-end")).state, QueueState::completed);
    // With the row completed nothing is left to reduce, and the regular timer stops.
    EXPECT_FALSE(r.h.impl().schedule_timer.isActive());
}

// The client's configuration carries a callback for the moment when the transport lets go of a
// transfer. Calling it must finish the row at once.
TEST(AgentRelayReduction, ATransferItsTransportLetGoIsReducedWithoutWaitingForAPass)
{
    ReductionHarness r;
    auto transfer = r.running_send(QStringLiteral("relay:send:srv-let-go"), QStringLiteral("srv-let-go"));
    ReductionHarness::apply(transfer, Type::completed);
    // Both directions need the callback; without it an ended transfer would have to wait for a
    // timer.
    for (const RelayClientConfig &config : {r.h.impl().relay_config_for_send(), r.h.impl().relay_config_for_receive()})
        ASSERT_TRUE(config.on_transfer_settled);
    // The test runs no pass of its own here, so the completed row below can only come from the
    // callback.
    r.h.impl().relay_config_for_send().on_transfer_settled(transfer->id());
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-let-go")).state, QueueState::completed);
}

// The end has two stages. While the transport is busy nothing is settled or handed over; when it
// is quiet, a single pass completes the row, starts the reservation's release and hands over three
// groups of secrets.
TEST(AgentRelayReduction, CompletedTransferWaitsForItsTransportThenCleansUpOnce)
{
    ReductionHarness r;
    const QString reservation = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Each entry has its own clean-up: the reservation id leads to a release and the single link
    // reference to a handover of its own, besides the one for the row's secret_ref.
    const QString payload = compact_json(QJsonObject{{QStringLiteral("use_dero_zaru"), true},
        {QStringLiteral("dero_zaru_reservation_id"), reservation},
        {QStringLiteral("single_link_secret_ref"), QStringLiteral("vf_relay_single_link:relay:send:srv-done")}});
    auto transfer = r.running_send(QStringLiteral("relay:send:srv-done"), QStringLiteral("srv-done"), payload);
    const QString id = transfer->id();
    DesktopRelayResumeRecord resume;
    resume.metadata.transfer_id = QStringLiteral("srv-done");
    // A finished transfer can't be resumed, so this stored record is expected to be gone at the
    // end.
    ASSERT_TRUE(r.h.store.save_relay_resume_record(resume));
    // Links the runtime's transfer id to the server's; the clean-up has to remove this entry as
    // well.
    r.h.impl().state.resume_transfer_ids.insert(id, QStringLiteral("srv-done"));
    ReductionHarness::apply(transfer, Type::completed);
    ASSERT_EQ(transfer->snapshot().state, RelayTransferState::completed);

    r.transport->quiescent = false;
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-done")).state, QueueState::running);
    // The follow-up timer makes sure that the waiting end is looked at again, even if nothing else
    // causes a pass.
    EXPECT_TRUE(r.h.impl().schedule_follow_up_timer.isActive());
    EXPECT_TRUE(r.secret_handoffs.empty());

    // Stopped so that the next pass is the test's own call, at the time set below.
    r.h.impl().schedule_follow_up_timer.stop();
    r.transport->quiescent = true;
    // The completion event came in while the clock stood at 1'700'000'000. The row gets
    // 1'700'000'100, so completed_at is the time of the pass that settled the transfer.
    r.h.clock->wall = 1'700'000'100;
    r.h.impl().refresh_relay_state();
    const Record done = r.record(QStringLiteral("relay:send:srv-done"));
    EXPECT_EQ(done.state, QueueState::completed);
    EXPECT_EQ(done.completed_at, 1'700'000'100);
    EXPECT_EQ(r.h.store.transfer_queue_record(QStringLiteral("relay:send:srv-done"))->state, QueueState::completed);
    EXPECT_TRUE(r.h.impl().dero_zaru_releases_in_progress.contains(reservation));
    // Handed over in this order: the row's own secret, the single link secret, then the secrets of
    // the resume record. The reason tells them apart.
    ASSERT_EQ(r.secret_handoffs.size(), 3u);
    EXPECT_EQ(r.secret_handoffs[0].items, QList<QString>{QStringLiteral("vf_relay_dero_zaru_auth:relay:send:srv-done")});
    EXPECT_EQ(r.secret_handoffs[0].reason, QStringLiteral("relay-terminal-secret-cleanup"));
    EXPECT_EQ(r.secret_handoffs[1].items, QList<QString>{QStringLiteral("vf_relay_single_link:relay:send:srv-done")});
    EXPECT_EQ(r.secret_handoffs[1].reason, QStringLiteral("relay-terminal-single-link-cleanup"));
    EXPECT_EQ(r.secret_handoffs[2].reason, QStringLiteral("relay-resume-cleanup"));
    // The session reference is made of direction and server id. contains() is used because the
    // resume group may hold other references too.
    EXPECT_TRUE(r.secret_handoffs[2].items.contains(QStringLiteral("vf_relay_session:send:srv-done")));
    EXPECT_FALSE(r.h.store.relay_resume_record(RelayTransferDirection::send, QStringLiteral("srv-done")));
    // The transfer stays listed by its client, so this mark is what tells a later pass that its
    // clean-up has been done.
    EXPECT_TRUE(r.h.impl().terminal_cleanup_done.contains(id));
    EXPECT_FALSE(r.h.impl().state.resume_transfer_ids.contains(id));

    // Later runs hand nothing over again.
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.secret_handoffs.size(), 3u);
    // Clean-up does not hide the result: the completed transfer is still published.
    ASSERT_EQ(r.h.impl().state.transfers.size(), 1);
    EXPECT_EQ(r.h.impl().state.transfers.front().transfer_id, id);
}

// A receive row stores the path of its partial file, but that path alone is not enough to have the
// file deleted. It must equal the path derived from the row's output path and queue id.
TEST(AgentRelayReduction, AFinishedReceiveHandsOverOnlyItsDerivedPartial)
{
    ReductionHarness r;
    // The harness installs only a send client, so the receiving side is added here.
    RelayClient &client = r.h.install_client(DesktopTransferQueueDirection::receive);
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("film.mkv"));
    const struct
    {
        const char *name;
        bool derived;
    } cases[] = {{"the derived partial", true}, {"a partial path pointing elsewhere", false}};
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases run on one harness, so calls from the first must not count for the second.
        r.file_handoffs.clear();
        auto transfer = client.start_receive(StartRelayReceiveRequest{});
        ReductionHarness::apply(transfer, Type::connecting);
        ReductionHarness::apply(transfer, Type::transfer_started);
        ReductionHarness::apply(transfer, Type::completed);
        Record record;
        record.queue_id = QStringLiteral("relay:receive:srv-%1").arg(index++);
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = DesktopTransferQueueDirection::receive;
        record.state = QueueState::running;
        record.transfer_id = transfer->id();
        // Computed from the same output path and queue id that the row carries, so it matches what
        // the runtime works out for this row.
        const QString derived = relay_partial_download_path(output, record.queue_id, QString());
        // The second case names "mine.part" in the same directory. Being next to the output does
        // not make it the row's own partial, so it must stay.
        record.payload_json = compact_json(QJsonObject{{QStringLiteral("output_path"), output},
            {QStringLiteral("partial_path"), c.derived ? derived : dir.filePath(QStringLiteral("mine.part"))}});
        ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(record, true, false));
        r.h.impl().refresh_relay_state();
        // The row completes in both cases; a foreign path holds back the clean-up, not the result.
        EXPECT_EQ(r.record(record.queue_id).state, QueueState::completed);
        if (c.derived) {
            ASSERT_EQ(r.file_handoffs.size(), 1u);
            // The path is handed over in cleaned form, so the comparison cleans the derived one
            // too.
            EXPECT_EQ(r.file_handoffs.front().items, QList<QString>{QDir::cleanPath(derived)});
            EXPECT_EQ(r.file_handoffs.front().reason, QStringLiteral("relay-terminal-artifact-cleanup"));
        } else {
            EXPECT_TRUE(r.file_handoffs.empty());
        }
    }
}

// The wait starts at 5 seconds and doubles with each earlier retry, up to 300. One earlier retry
// gives 10 and five give 160; six would give 320 and are cut to 300. The largest random value
// turns 5 into 6 but leaves 300 alone, so the limit also holds after the random part.
TEST(AgentRelayReduction, NetworkFailuresRetryWithTheBackoffAndOtherFailuresStop)
{
    const struct
    {
        qint32 retries_before;
        // Replaces the clock's random source, so both ends of the random part can be tested
        // exactly.
        quint32 random;
        qint64 wait;
    } cases[] = {
        {0, 0, 5},
        {0, 0xFFFFFFFFu, 6},
        {1, 0, 10},
        {5, 0, 160},
        {6, 0, 300},
        {6, 0xFFFFFFFFu, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "retries " << c.retries_before << " random " << c.random);
        // Created before the harness, so the log is already captured when the runtime starts and
        // outlives it.
        LogCapture logs;
        ReductionHarness r;
        r.h.clock->random = c.random;
        auto transfer = r.running_send(QStringLiteral("relay:send:srv-net"), QStringLiteral("srv-net"), {}, c.retries_before);
        RelayTransportEvent failure;
        failure.type = Type::failed;
        // The category decides between a retry and a stop; the failure at the end of this test
        // differs in nothing else.
        failure.error_category = RelayErrorCategory::network_error;
        ReductionHarness::apply(transfer, failure);
        ASSERT_EQ(transfer->snapshot().state, RelayTransferState::failed);

        r.h.impl().refresh_relay_state();
        const Record record = r.record(QStringLiteral("relay:send:srv-net"));
        EXPECT_EQ(record.state, QueueState::retrying);
        // This failure is counted in the same pass, while the wait is worked out from the count
        // before it.
        EXPECT_EQ(record.retry_count, c.retries_before + 1);
        EXPECT_EQ(record.next_attempt_at, 1'700'000'000 + c.wait);
        // The row lets go of the failed transfer, so that transfer no longer claims it when the
        // next attempt comes.
        EXPECT_TRUE(record.transfer_id.isEmpty());
        EXPECT_FALSE(record.user_paused);
        const QString text = logs.text();
        EXPECT_EQ(text.count(QStringLiteral("resume_retry_scheduled")), 1) << text.toStdString();
        // The blank after the placeholder is part of the text, so a longer fingerprint that merely
        // starts the same does not match.
        EXPECT_TRUE(text.contains(QStringLiteral("queue_fp=%1 ").arg(diagnostic_fingerprint(QStringLiteral("relay:send:srv-net")))));
        // max_attempts=5 is only reported here and does not stop these rows: with five or six
        // earlier retries the log says attempt 6 or 7 and the row is still retrying.
        EXPECT_TRUE(text.contains(
            QStringLiteral("attempt=%1 max_attempts=5 next_attempt_at=%2")
                .arg(c.retries_before + 1)
                .arg(1'700'000'000 + c.wait)))
            << text.toStdString();
    }

    // The other half: a file that is too large will not fit on a second try, so the row fails at
    // once.
    ReductionHarness r;
    auto transfer = r.running_send(QStringLiteral("relay:send:srv-big"), QStringLiteral("srv-big"));
    RelayTransportEvent failure;
    failure.type = Type::failed;
    failure.error_category = RelayErrorCategory::file_too_large;
    ReductionHarness::apply(transfer, failure);
    r.h.impl().refresh_relay_state();
    const Record record = r.record(QStringLiteral("relay:send:srv-big"));
    EXPECT_EQ(record.state, QueueState::failed);
    // In contrast to the network case the row is marked user_paused, gets a completion time and
    // has no next attempt.
    EXPECT_TRUE(record.user_paused);
    EXPECT_EQ(record.completed_at, 1'700'000'000);
    EXPECT_EQ(record.next_attempt_at, 0);
    // The text comes from the fixed message for the category; that it must not be empty is checked
    // separately, as two empty strings would be equal.
    EXPECT_EQ(record.safe_error_message, relay_safe_error_message(RelayErrorCategory::file_too_large));
    EXPECT_FALSE(record.safe_error_message.isEmpty());
}

// A paused transfer does not always mean a paused row. A row that is queued or retrying is waiting
// for its turn and keeps that state, unless the user asked for the pause; a running row becomes
// paused.
TEST(AgentRelayReduction, PausedSnapshotKeepsAWaitingRecordAndPausesARunningOne)
{
    const struct
    {
        QueueState before;
        bool user_paused;
        QueueState after;
    } cases[] = {
        {QueueState::queued, false, QueueState::queued},
        {QueueState::retrying, false, QueueState::retrying},
        {QueueState::running, false, QueueState::paused},
        {QueueState::queued, true, QueueState::paused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        ReductionHarness r;
        auto transfer = r.running_send(QStringLiteral("relay:send:srv-pause"), QStringLiteral("srv-pause"));
        ASSERT_TRUE(transfer->pause());
        ASSERT_EQ(transfer->snapshot().state, RelayTransferState::paused);
        Record record = r.record(QStringLiteral("relay:send:srv-pause"));
        // running_send leaves a running row, so the state to start from is written over it while
        // the transfer itself stays paused.
        record.state = c.before;
        record.user_paused = c.user_paused;
        ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(record, true, false));
        r.h.impl().refresh_relay_state();
        EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-pause")).state, c.after);
    }
}

// A row is normally found by its transfer id. When that is ambiguous, the server's id still leads
// to the right one, because "relay:send:srv-bound" is the queue id built from it.
TEST(AgentRelayReduction, ServerResumeIdFindsTheRecordOfTheSameTransfer)
{
    ReductionHarness r;
    auto transfer = r.client->start_send(StartRelaySendRequest{});
    RelayTransportEvent created;
    created.type = Type::details_updated;
    // The server names the transfer before it even connects, so the snapshot carries the id when
    // the pass looks for a row.
    created.server_transfer_id = QStringLiteral("srv-bound");
    ReductionHarness::apply(transfer, created);
    ReductionHarness::apply(transfer, Type::connecting);
    ReductionHarness::apply(transfer, Type::transfer_started);
    ASSERT_EQ(transfer->snapshot().server_transfer_id, QStringLiteral("srv-bound"));

    Record record;
    record.queue_id = QStringLiteral("relay:send:srv-bound");
    record.product = DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    // Queued at first, so that the change to running proves the pass reached this row. It has no
    // resume id yet either.
    record.state = QueueState::queued;
    record.transfer_id = transfer->id();
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(record, true, false));
    // A stale record claims the same transfer: only the resume binding is a safe way in.
    Record stale = record;
    stale.queue_id = QStringLiteral("relay:send:stale");
    stale.state = QueueState::failed;
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(stale, true, false));
    // With two rows claiming one transfer the lookup gives no answer instead of picking one. This
    // makes sure that the pass really has to take the other way.
    ASSERT_TRUE(r.h.impl().relay_queue_id_for_transfer(transfer->id()).isEmpty());
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-bound")).state, QueueState::running);
    // The pass also writes the server's id into the row it found.
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-bound")).resume_id, QStringLiteral("srv-bound"));
}

// First, a cleared row is left out of the published list but is still reduced. Second, when an
// announcement starts another pass, the inner pass is the newer one and the outer pass gives up
// its remaining announcements.
TEST(AgentRelayReduction, ActivityClearedRecordsAreNotPublishedAndANestedRunWins)
{
    ReductionHarness r;
    auto first = r.running_send(QStringLiteral("relay:send:srv-a"), QStringLiteral("srv-a"));
    auto second = r.running_send(QStringLiteral("relay:send:srv-b"), QStringLiteral("srv-b"));
    Record cleared = r.record(QStringLiteral("relay:send:srv-b"));
    cleared.activity_cleared = true;
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(cleared, true, false));
    r.h.impl().refresh_relay_state();
    ASSERT_EQ(r.h.impl().state.transfers.size(), 1);
    EXPECT_EQ(r.h.impl().state.transfers.front().transfer_id, first->id());
    EXPECT_EQ(r.record(QStringLiteral("relay:send:srv-b")).state, QueueState::running);

    // The first announcement starts another run; the outer run announces nothing more.
    r.h.impl().relay_queue_record_by_id(QStringLiteral("relay:send:srv-b"))->activity_cleared = false;
    r.announced.clear();
    int nested = 0;
    r.on_announce = [&](const RelayTransferSnapshot &) {
        // Only the first announcement starts a pass; otherwise each inner pass would start the
        // next one without end.
        if (nested++ == 0)
            r.h.impl().refresh_relay_state();
    };
    const qint64 before = r.h.impl().relay_state_generation;
    r.h.impl().refresh_relay_state();
    // Each pass raises the generation by one, the outer and the inner. That is how the outer loop
    // can tell that it has been overtaken.
    EXPECT_EQ(r.h.impl().relay_state_generation, before + 2);
    EXPECT_EQ(r.h.impl().state.transfers.size(), 2);
    // Outer: one announcement, then the inner run's two; the outer loop stopped.
    EXPECT_EQ(r.announced.size(), 3);
}

// A parent row with four children in different states. The payload holds the plain part of the
// bundle; link and file names go into the local state, which can be read only with the key.
struct BundleFixture
{
    BundleFixture(QueueState parent_state = QueueState::running)
    {
        relay::RelayBundleSafeState safe;
        safe.bundle_id = QStringLiteral("6f1c2b8e-3d7a-4c1e-9b2f-5a6d7e8f9012");
        safe.workspace_id = QStringLiteral("private");
        safe.max_concurrent_relay_streams = 2;
        // The sizes add up to 3800, the total that the time estimate is based on. The third child
        // is completed and starts with its full 500 bytes, the others with none.
        const qint64 sizes[] = {1000, 2000, 500, 300};
        const RelayTransferState states[] = {RelayTransferState::transferring, RelayTransferState::transferring,
            RelayTransferState::completed, RelayTransferState::queued};
        for (int i = 0; i < 4; ++i) {
            relay::RelayBundleChildSafeState child;
            child.ordinal = i;
            child.child_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            child.size = sizes[i];
            child.state = states[i];
            child.bytes_transferred = states[i] == RelayTransferState::completed ? sizes[i] : 0;
            safe.total_size += child.size;
            safe.children.append(child);
        }
        // The local variable hides the member of the same name, hence the explicit this.
        this->safe = safe;
        parent.queue_id = QStringLiteral("relay:bundle:send:") + safe.bundle_id;
        parent.product = DesktopTransferQueueProduct::relay;
        parent.direction = DesktopTransferQueueDirection::send;
        parent.state = parent_state;
        parent.workspace_id = QStringLiteral("private");
        parent.display_name = QStringLiteral("3 files");
        // The tests store the key text under this reference when they want the link and the names
        // to be readable; the fixture itself stores no key.
        parent.secret_ref = QStringLiteral("vf_relay_bundle:") + safe.bundle_id;
        parent.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
            {QStringLiteral("bundle_recipient_started"), true},
            {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(safe)}});
        key = QByteArray(32, '\x07');
        // Three entries for four children, matched by position, so the last child has no name. The
        // second uses "display_name" instead of "name", and both spellings must be understood.
        const QJsonObject local_state{{QStringLiteral("bundle_link"), QStringLiteral("https://relay.example/b/one#k=x")},
            {QStringLiteral("children"),
                QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("a.txt")}},
                    QJsonObject{{QStringLiteral("display_name"), QStringLiteral("b.bin")}},
                    QJsonObject{{QStringLiteral("name"), QStringLiteral("c.pdf")}}}}};
        // May change the parent, so it comes after the payload has been set. A constructor can't
        // use ASSERT, hence EXPECT.
        EXPECT_TRUE(store_bundle_local_state(&parent, key, local_state));
    }
    relay::RelayBundleSafeState safe;
    Record parent;
    QByteArray key;
};

// A speed of -1 stands for an unknown rate.
RelayTransferSnapshot child_snapshot(RelayTransferState state, double speed, qint64 bytes)
{
    RelayTransferSnapshot snapshot;
    snapshot.state = state;
    snapshot.speed_bytes_per_second = speed;
    snapshot.bytes_sent = bytes;
    return snapshot;
}

// The published parent is computed from its children: rates and bytes are summed, and the
// remaining time follows from both.
TEST(AgentRelayBundleParents, ChildrenAddUpToTheParentsRateAndBytes)
{
    ReductionHarness r;
    BundleFixture b;
    // Without the key under the parent's secret_ref the link and the names below would be missing.
    r.secrets.put(b.parent.secret_ref, bundle_local_state_key_text(b.key));
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(b.parent, true, false));
    // Filled directly, keyed by the parent's queue id and then by child id, so that no live child
    // transfers are needed.
    auto &children = r.h.impl().child_snapshots[b.parent.queue_id];
    children.insert(b.safe.children[0].child_id, child_snapshot(RelayTransferState::transferring, 100, 400));
    children.insert(b.safe.children[1].child_id, child_snapshot(RelayTransferState::transferring, 250, 1000));
    // The unknown rate must not be subtracted from the sum: 100 + 250 stays 350.
    children.insert(b.safe.children[2].child_id, child_snapshot(RelayTransferState::completed, -1, 10));

    r.h.impl().refresh_relay_state();
    ASSERT_EQ(r.h.impl().state.transfers.size(), 1);
    const RelayTransferSnapshot parent = r.h.impl().state.transfers.front();
    EXPECT_EQ(parent.queue_id, b.parent.queue_id);
    EXPECT_EQ(parent.transfer_id, b.safe.bundle_id);
    EXPECT_EQ(parent.state, RelayTransferState::transferring);
    EXPECT_DOUBLE_EQ(parent.speed_bytes_per_second, 350);
    // The completed child counts its size although its snapshot reported 10 bytes.
    EXPECT_EQ(parent.bytes_sent, 400 + 1000 + 500);
    EXPECT_EQ(parent.uploaded_bytes, 400 + 1000 + 500);
    // 1900 of 3800 bytes are left at 350 bytes per second, which is about 5.4 seconds.
    EXPECT_DOUBLE_EQ(parent.eta_seconds, (3800.0 - 1900.0) / 350.0);
    EXPECT_EQ(parent.share_url, QUrl(QStringLiteral("https://relay.example/b/one#k=x")));
    ASSERT_EQ(parent.bundle_child_details.size(), 4);
    const QJsonObject first = parent.bundle_child_details.at(0).toObject();
    EXPECT_EQ(first.value(QStringLiteral("name")).toString(), QStringLiteral("a.txt"));
    // Byte counts are passed as text and rates as numbers, so a reader of these details has to
    // treat them differently.
    EXPECT_EQ(first.value(QStringLiteral("bytesTransferred")).toString(), QStringLiteral("400"));
    EXPECT_EQ(first.value(QStringLiteral("size")).toString(), QStringLiteral("1000"));
    EXPECT_DOUBLE_EQ(first.value(QStringLiteral("speedBytesPerSecond")).toDouble(), 100);
    EXPECT_EQ(parent.bundle_child_details.at(1).toObject().value(QStringLiteral("name")).toString(),
        QStringLiteral("b.bin"));
    // A child beyond the names list has no name.
    EXPECT_FALSE(parent.bundle_child_details.at(3).toObject().contains(QStringLiteral("name")));
    // The fourth child never had a snapshot, so its rate is unknown too.
    EXPECT_EQ(parent.bundle_child_details.at(3).toObject().value(QStringLiteral("speedBytesPerSecond")).toDouble(), -1);

    // No child transferring: no rate and no estimate.
    children.clear();
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.h.impl().state.transfers.front().speed_bytes_per_second, -1);
    EXPECT_EQ(r.h.impl().state.transfers.front().eta_seconds, -1);
}

// Reading the key can fail for a while, for example when the store is locked. Passes run often, so
// a failure is remembered and the store is left alone for five seconds; after a success it isn't
// asked again.
TEST(AgentRelayBundleParents, AFailedDecryptIsRetriedAtMostEveryFiveSeconds)
{
    ReductionHarness r;
    BundleFixture b;
    r.secrets.put(b.parent.secret_ref, bundle_local_state_key_text(b.key));
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(b.parent, true, false));
    // Only the next read fails, so the second attempt can succeed.
    r.secrets.fail(InMemorySecureStore::Operation::read, QStringLiteral("locked"), 1);
    // Counted from here, because the upsert above might already have read from the store.
    const int reads = r.secrets.calls(InMemorySecureStore::Operation::read);

    r.h.clock->steady = 10'000;
    r.h.impl().refresh_relay_state();
    ASSERT_EQ(r.h.impl().state.transfers.size(), 1);
    // The bundle is still published, only without its link and names.
    EXPECT_TRUE(r.h.impl().state.transfers.front().share_url.isEmpty());
    EXPECT_FALSE(r.h.impl().state.transfers.front().bundle_child_details.at(0).toObject().contains(QStringLiteral("name")));
    EXPECT_EQ(r.secrets.calls(InMemorySecureStore::Operation::read), reads + 1);

    // 4999 ms after the failure is still too early, and the number of reads must not move.
    r.h.clock->steady = 14'999;
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.secrets.calls(InMemorySecureStore::Operation::read), reads + 1);
    EXPECT_TRUE(r.h.impl().state.transfers.front().share_url.isEmpty());

    // Exactly 5000 ms is enough: the limit itself already allows the next attempt.
    r.h.clock->steady = 15'000;
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.secrets.calls(InMemorySecureStore::Operation::read), reads + 2);
    EXPECT_FALSE(r.h.impl().state.transfers.front().share_url.isEmpty());

    // Loaded: never read again for the same key.
    r.h.clock->steady = 60'000;
    r.h.impl().refresh_relay_state();
    EXPECT_EQ(r.secrets.calls(InMemorySecureStore::Operation::read), reads + 2);
}

// Each pass folds the live child's state into the children saved in the parent's payload and
// derives the parent's state and message from the result. The child never appears as a transfer of
// its own.
TEST(AgentRelayBundleParents, ChildSnapshotsFoldIntoTheParentRecord)
{
    const struct
    {
        const char *name;
        // The first entry is written into the saved state; the second is brought about by a live
        // transfer.
        QList<RelayTransferState> children;
        bool started;
        // The fold alone doesn't complete a parent: with both children completed it is queued
        // without a message, the same as when one is still going. A failed child makes it failed,
        // and the wording depends on whether the recipient had started.
        QueueState state;
        QString message;
    } cases[] = {
        {"all completed", {RelayTransferState::completed, RelayTransferState::completed}, true, QueueState::queued, {}},
        {"one failed among finished", {RelayTransferState::completed, RelayTransferState::failed}, true,
            QueueState::failed, QStringLiteral("One or more Zazuv bundle files need attention.")},
        {"first failed before start", {RelayTransferState::failed, RelayTransferState::queued}, false,
            QueueState::failed, QStringLiteral("The first Zazuv bundle file needs attention.")},
        {"still going", {RelayTransferState::completed, RelayTransferState::transferring}, true, QueueState::queued, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReductionHarness r;
        BundleFixture b;
        // The reported child decides its own state; the other child is seeded.
        b.safe.children = b.safe.children.mid(0, 2);
        b.safe.children[0].state = c.children[0];
        // Saved as transferring in each case, so a different result for this child can come only
        // from its live transfer.
        b.safe.children[1].state = RelayTransferState::transferring;
        // With the children cut to two, the total has to follow: 1000 + 2000 bytes.
        b.safe.total_size = b.safe.children[0].size + b.safe.children[1].size;
        // The payload holds its own copy of the safe state, so edits to b.safe count only after it
        // has been built again.
        b.parent.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
            {QStringLiteral("bundle_recipient_started"), c.started},
            {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(b.safe)}});
        ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(b.parent, true, false));

        auto child = r.client->start_send(StartRelaySendRequest{});
        ReductionHarness::apply(child, Type::connecting);
        ReductionHarness::apply(child, Type::transfer_started);
        // For the "still going" case none of the branches below applies, and the child stays
        // transferring.
        if (c.children[1] == RelayTransferState::completed)
            ReductionHarness::apply(child, Type::completed);
        if (c.children[1] == RelayTransferState::failed) {
            RelayTransportEvent failure;
            failure.type = Type::failed;
            failure.error_category = RelayErrorCategory::file_too_large;
            ReductionHarness::apply(child, failure);
        }
        if (c.children[1] == RelayTransferState::queued) {
            // A child that has begun can't become queued again through these events, so a paused
            // one takes that part.
            ASSERT_TRUE(child->pause());
        }
        // This entry ties the child's transfer id to its parent and its place in the bundle.
        // Without it the transfer would be treated as one of its own.
        r.h.impl().bundle_child_runtimes.insert(child->id(), {b.parent.queue_id, b.safe.children[1].child_id});

        r.h.impl().refresh_relay_state();
        const Record parent = r.record(b.parent.queue_id);
        EXPECT_EQ(parent.state, c.state);
        EXPECT_EQ(parent.safe_error_message, c.message);
        // The child shows only inside its parent.
        for (const RelayTransferSnapshot &snapshot : r.h.impl().state.transfers)
            EXPECT_NE(snapshot.transfer_id, child->id());
        // The snapshot stays under the parent even after the child is retired, so the parent's
        // sums can still include it.
        EXPECT_TRUE(r.h.impl().child_snapshots.value(b.parent.queue_id).contains(b.safe.children[1].child_id));
        const bool finished = c.children[1] == RelayTransferState::completed || c.children[1] == RelayTransferState::failed;
        // A finished child over a quiet transport is retired for good.
        EXPECT_EQ(r.h.impl().retired_transfer_ids.contains(child->id()), finished);
        // The binding goes when the child is finished; the entry in retired_transfer_ids then
        // takes over the job of keeping it out of the list.
        EXPECT_EQ(r.h.impl().bundle_child_runtimes.contains(child->id()), !finished);
        // Its client still lists it; a retired child never comes back as a transfer of its own.
        r.h.impl().refresh_relay_state();
        for (const RelayTransferSnapshot &snapshot : r.h.impl().state.transfers)
            EXPECT_NE(snapshot.transfer_id, child->id());
    }
}

// A connection alone does not mean that the recipient is there. The mark is set when a child
// starts to transfer, and it is saved in the parent's payload.
TEST(AgentRelayBundleParents, TheFirstStreamedChildMarksTheRecipientStartedOnce)
{
    ReductionHarness r;
    BundleFixture b;
    // Set back to queued and the payload rebuilt, so that no child comes first with data already
    // flowing.
    b.safe.children[0].state = RelayTransferState::queued;
    b.parent.payload_json = compact_json(QJsonObject{{QStringLiteral("bundle"), true},
        {QStringLiteral("bundle_recipient_started"), false},
        {QStringLiteral("bundle_safe_state"), relay::relay_bundle_safe_state_to_json(b.safe)}});
    ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(b.parent, true, false));
    auto child = r.client->start_send(StartRelaySendRequest{});
    ReductionHarness::apply(child, Type::connecting);
    r.h.impl().bundle_child_runtimes.insert(child->id(), {b.parent.queue_id, b.safe.children[0].child_id});
    // The child is only connecting in this pass, so the mark must still be false.
    r.h.impl().refresh_relay_state();
    EXPECT_FALSE(json_object_from_compact(r.record(b.parent.queue_id).payload_json)
                     .value(QStringLiteral("bundle_recipient_started"))
                     .toBool());
    ReductionHarness::apply(child, Type::transfer_started);
    r.h.impl().refresh_relay_state();
    EXPECT_TRUE(json_object_from_compact(r.record(b.parent.queue_id).payload_json)
                    .value(QStringLiteral("bundle_recipient_started"))
                    .toBool());
}

// A pause or cancel saved by the transfer-queue worker survives a reduction that still holds the
// running row until the control's completion reaches memory, and so survives a restart.
TEST(AgentRelayReduction, AReductionBeforeTheControlCompletesKeepsTheSavedPauseOrCancel)
{
    using Operation = Service::QueueControlOperation;
    // stored is what the worker writes, restored what a restart should make of it. They are equal
    // here: neither a pause nor a cancel turns back into a running row.
    const struct
    {
        const char *name;
        Operation operation;
        QueueState stored;
        QueueState restored;
    } cases[] = {
        {"pause", Operation::pause, QueueState::paused, QueueState::paused},
        {"cancel", Operation::cancel, QueueState::cancelled, QueueState::cancelled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReductionHarness r;
        const QString queue_id = QStringLiteral("relay:send:srv-held");
        auto transfer = r.running_send(queue_id, QStringLiteral("srv-held"));

        // Planned on the runtime thread, then saved by the worker over its own connection.
        Record planned = r.record(queue_id);
        planned.state = c.stored;
        planned.user_paused = c.operation == Operation::pause;
        // A cancel ends the row, so it also gets a completion time; a pause doesn't.
        if (c.operation == Operation::cancel)
            planned.completed_at = 1'700'000'100;
        planned.updated_at = 1'700'000'100;
        {
            // The worker's connection is closed at the end of the block, before the pass runs, and
            // memory has heard nothing of the save.
            vorlen::desktop::SqliteDesktopStateStore worker(r.h.store.database_path());
            ASSERT_TRUE(worker.open());
            ASSERT_TRUE(worker.save_transfer_queue_record(planned));
        }

        // The transfer's snapshot is reduced before the completion arrives.
        r.h.impl().refresh_relay_state();
        // Read from the store, since it is the file that the pass could have overwritten with the
        // running row.
        const auto between = r.h.store.transfer_queue_record(queue_id);
        ASSERT_TRUE(between);
        EXPECT_EQ(between->state, c.stored);
        EXPECT_EQ(between->user_paused, planned.user_paused);

        // Only now does the runtime learn of the worker's save. It must end up in the same state
        // as the file.
        r.h.service->apply_persisted_queue_update(planned, c.operation);
        EXPECT_EQ(r.record(queue_id).state, c.stored);

        // What a restart reads back.
        r.h.impl().restore_relay_queue_records(QString());
        // Read again after the restore, which may itself write rows back.
        const auto stored = r.h.store.transfer_queue_record(queue_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.restored);
        EXPECT_EQ(stored->user_paused, planned.user_paused);
        EXPECT_EQ(r.record(queue_id).state, c.restored);
    }
}

// The queue's de-duplication writes every row back: a pause or cancel the transfer-queue worker
// saved meanwhile is taken as stored, not overwritten with the running row of memory.
TEST(AgentRelayReduction, ADeduplicationBeforeTheControlCompletesKeepsTheSavedPauseOrCancel)
{
    const struct
    {
        const char *name;
        QueueState stored;
        bool user_paused;
    } cases[] = {
        {"pause", QueueState::paused, true},
        {"cancel", QueueState::cancelled, false},
    };
    // No control completion is delivered in this test, so the upsert of an unrelated row is what
    // has to bring the saved pause or cancel into memory.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ReductionHarness r;
        const QString queue_id = QStringLiteral("relay:send:srv-held");
        auto transfer = r.running_send(queue_id, QStringLiteral("srv-held"));
        Record planned = r.record(queue_id);
        planned.state = c.stored;
        planned.user_paused = c.user_paused;
        // The later update time sets the worker's row apart from the one that memory knows.
        planned.updated_at = 1'700'000'100;
        {
            vorlen::desktop::SqliteDesktopStateStore worker(r.h.store.database_path());
            ASSERT_TRUE(worker.open());
            ASSERT_TRUE(worker.save_transfer_queue_record(planned));
        }

        // Another row arrives under an id that is not its canonical one: the queue moves it.
        Record other;
        // The resume id srv-other makes "relay:send:srv-other" the canonical id, so accepting this
        // row means moving it, which sets off the de-duplication.
        other.queue_id = QStringLiteral("admission-other");
        other.product = DesktopTransferQueueProduct::relay;
        other.direction = DesktopTransferQueueDirection::send;
        other.state = QueueState::queued;
        other.resume_id = QStringLiteral("srv-other");
        ASSERT_TRUE(r.h.impl().upsert_relay_queue_record(other, true, false));
        // The two checks show that the move really took place; without it the held row would not
        // have been written back and the test would prove nothing.
        ASSERT_TRUE(r.h.store.transfer_queue_record(QStringLiteral("relay:send:srv-other")));
        ASSERT_FALSE(r.h.store.transfer_queue_record(other.queue_id));

        const auto stored = r.h.store.transfer_queue_record(queue_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, c.stored);
        EXPECT_EQ(stored->user_paused, c.user_paused);
        // Memory has taken the stored state as well, so the next pass does not start from the
        // running row again.
        EXPECT_EQ(r.record(queue_id).state, c.stored);
        EXPECT_EQ(r.record(queue_id).user_paused, c.user_paused);
    }
}

} // namespace agent_relay_reduction_test
