// The relay runtime's Dero Zaru release queue and lease renewal, against the devservice over
// real sockets.

#include "../agent_relay_devservice_session.h"
#include "../agent_relay_runtime_harness.h"

#include "core/desktop_diagnostics.h"
#include "core/logger.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/relay/relay_http_client.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/teams/teams_types.h"
#include "devservice/core/dev_service_host.h"
#include "support/in_memory_secure_store.h"
#include "support/wait_until.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QUuid>

#include <gtest/gtest.h>

namespace agent_relay_dero_zaru_test {

using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using vorlen::desktop::DesktopTransferQueueDirection;
using vorlen::desktop::DesktopTransferQueueRecord;
using vorlen::desktop::DesktopTransferQueueState;
using vorlen::devservice::DevFault;

// The one team the fixture seeds. The same string serves as a record's workspace id and as the
// team_id expected in request bodies.
const QString kTeam = QStringLiteral("team-1");
// Both paths key the service's request log and the queued answers, so they must equal what the
// client really requests. With a wrong path the counts would stay at zero and the queued answers
// unused.
const QString kReleasePath = QStringLiteral("/api/v1/release-fp-auth-code");
const QString kRenewPath = QStringLiteral("/api/v1/renew-fp-auth-code");
// Compared word for word with the published status. The retry test also uses it to spot the moment
// the first job gives up.
const QString kFailed = QStringLiteral("Could not release the Dero Zaru. Try again shortly.");

// Without braces the id holds hex digits and hyphens, which need no form escaping, so the tests
// can paste it straight into an expected request body.
QString new_reservation()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Builds a queued relay send whose payload carries the pass flag and the reservation, the two
// fields that decide whether there is something to release. The defaults describe a releasable
// record outside a team; tests spoil one field at a time.
DesktopTransferQueueRecord send_record(const QString &queue_id, const QString &reservation,
    const QString &workspace = QStringLiteral("private"), bool use_pass = true)
{
    DesktopTransferQueueRecord record;
    record.queue_id = queue_id;
    record.product = vorlen::desktop::DesktopTransferQueueProduct::relay;
    record.direction = DesktopTransferQueueDirection::send;
    record.state = DesktopTransferQueueState::queued;
    record.workspace_id = workspace;
    QJsonObject payload{{QStringLiteral("use_dero_zaru"), use_pass}};
    // An empty reservation leaves the key out of the payload instead of storing an empty value.
    if (!reservation.isEmpty())
        payload.insert(QStringLiteral("dero_zaru_reservation_id"), reservation);
    record.payload_json = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    return record;
}

// Drives the runtime's impl directly against a running devservice. A test reserves a pass, hands a
// record to impl, and a pool worker sends the request while the outcome comes back to the test's
// thread. State set by the enqueue call can be checked at once; anything that follows from the
// answer has to be waited for.
class AgentRelayDeroZaruTest : public ::testing::Test
{
public:
    // The order matters: the host must be up before an account can be opened, and the cookie must
    // exist before connecting. Connecting fills resolver and session_client, whose pointers impl
    // receives afterwards. A failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(host.started());
        cookie = vf::relay_test::open_devservice_account(host);
        ASSERT_FALSE(cookie.isEmpty());
        const QByteArray passes
            = R"([{"dero_zaru_id":"7","tier":"T2","max_file_size_raw_decimal":"100000"}])";
        // The same pass list is set without a team and for the team, so reserve() works for both.
        // The id 7 in it must match the one reserve() asks for.
        host.service().set_file_passes(QString(), passes);
        host.service().set_file_passes(kTeam, passes);
        ASSERT_TRUE(host.service().teams_seed(kTeam, QStringLiteral("Team"), QStringLiteral("ada")));

        ASSERT_TRUE(vf::relay_test::connect_to_devservice(
            host, h.store, &secrets, &network, cookie, config, resolver, session_client));

        auto &impl = h.impl();
        // impl gets plain pointers here; the fixture keeps ownership of the resolver, session
        // client, pool and context.
        impl.endpoint_resolver = resolver.get();
        impl.session_client = session_client.get();
        impl.worker_pool = &pool;
        impl.timer_context = &context;
        // Account and workspace are read through callbacks, so a test can change the members while
        // a job is in flight and impl sees the new value at its next look.
        impl.active_account_id = [this] { return account_id; };
        impl.selected_team_workspace = [this]() -> const vorlen::desktop::teams::TeamWorkspace * {
            // An empty workspace id means no team is selected, which is the state a test starts
            // in.
            return workspace.workspace_id.isEmpty() ? nullptr : &workspace;
        };
        // Zero waits let repeated attempts and the retry run without real delay. Tests that want
        // to look at a failure before its retry set a long retry wait instead.
        impl.dero_zaru_release_poll_ms = 0;
        impl.dero_zaru_release_retry_ms = 0;
        // Records the status at each publish, so a test can find a status that was replaced before
        // the test looked.
        h.service->impl()->publish_snapshot = [this] {
            statuses.append(h.impl().state.dero_zaru_release_status);
            return QJsonObject();
        };
    }

    // Stops the workers before the members they use are destroyed. Some tests have already stopped
    // the pool by then, so this may be the second call.
    void TearDown() override { pool.stop(5000); }

    // A live reservation of the account, made the way admission makes one.
    QString reserve(const QString &team = QString())
    {
        const QString reservation = new_reservation();
        vorlen::desktop::relay::RelayClientConfig c;
        c.relay_http_base_url = host.base_url();
        c.session_cookie = cookie;
        vorlen::desktop::relay::RelayHttpClient client(c);
        const auto result
            = client.create_dero_zaru_authorization({100, team, QStringLiteral("7"), reservation});
        // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The id is therefore returned even when the reservation failed.
        EXPECT_TRUE(result.ok) << result.error.toStdString();
        return reservation;
    }

    // Puts the same answer in the queue several times. Once the queue for the path is used up, the
    // service answers by itself again, which the retry test relies on.
    void queue_reply(const QString &path, int status, const QByteArray &body, int times = 1)
    {
        DevFault fault;
        fault.status = status;
        fault.body = body;
        for (int i = 0; i < times; ++i)
            host.service().queue_fault(path, fault);
    }

    [[nodiscard]] qsizetype requests(const QString &path)
    {
        return host.service().requests_to(path).size();
    }

    // Says that the job is over, not that it succeeded: after a failure the reservation leaves the
    // queued set but stays in dero_zaru_releases_in_progress until the retry. It is also true
    // before a record is handed over, so ask only after enqueueing.
    [[nodiscard]] bool settled(const QString &reservation) const
    {
        return !h.impl().dero_zaru_releases_queued.contains(reservation);
    }

    vorlen::devservice::DevServiceHost host;
    QString cookie;
    RelayRuntimeHarness h;
    vorlen::desktop::DesktopConfig config;
    std::unique_ptr<vorlen::desktop::DesktopEndpointResolver> resolver;
    vorlen::test::InMemorySecureStore secrets;
    QNetworkAccessManager network;
    std::unique_ptr<vorlen::desktop::DesktopSessionClient> session_client;
    vorlen::desktop::agent_detail::AgentIpcBlockingWorkerPool pool;
    QObject context;
    QString account_id = QStringLiteral("acct-1");
    vorlen::desktop::teams::TeamWorkspace workspace;
    QStringList statuses;
};

// Three ways for a record to have nothing to release: the pass flag is off, the reservation is
// absent, or the payload is valid JSON but not an object.
TEST_F(AgentRelayDeroZaruTest, RecordsWithoutAPassOrReservationAreRefused)
{
    auto &impl = h.impl();
    const DesktopTransferQueueRecord rows[] = {
        send_record(QStringLiteral("q1"), new_reservation(), QStringLiteral("private"), false),
        send_record(QStringLiteral("q2"), QString()),
        [] {
            auto record = send_record(QStringLiteral("q3"), new_reservation());
            record.payload_json = QStringLiteral("[1]");
            return record;
        }(),
    };
    for (const auto &record : rows) {
        SCOPED_TRACE(record.queue_id.toStdString());
        EXPECT_FALSE(impl.enqueue_pending_dero_zaru_release(record));
    }
    // A refusal must leave no trace: no reservation in progress, no pending flag, no published
    // snapshot and no request.
    EXPECT_TRUE(impl.dero_zaru_releases_in_progress.isEmpty());
    EXPECT_FALSE(impl.state.dero_zaru_release_pending);
    EXPECT_TRUE(statuses.isEmpty());
    EXPECT_EQ(requests(kReleasePath), 0);
}

// The return value tells that the release is taken care of, not that a new job was started. It is
// true for the first call, for a repeat while the job runs, and for a repeat after the release.
TEST_F(AgentRelayDeroZaruTest, AReleaseRunsOnceAndIsNotRepeated)
{
    auto &impl = h.impl();
    const QString reservation = reserve();
    const auto record = send_record(QStringLiteral("q1"), reservation);
    ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(record));
    EXPECT_TRUE(impl.state.dero_zaru_release_pending);
    EXPECT_EQ(impl.state.dero_zaru_release_status, QStringLiteral("Releasing Dero Zaru..."));
    EXPECT_TRUE(impl.enqueue_pending_dero_zaru_release(record)) << "handed over twice: one job";

    ASSERT_TRUE(wait_until([&] { return settled(reservation); }));
    EXPECT_TRUE(impl.released_dero_zaru_reservations.contains(reservation));
    EXPECT_FALSE(impl.state.dero_zaru_release_pending);
    EXPECT_TRUE(impl.state.dero_zaru_release_status.isEmpty());
    const auto sent = host.service().requests_to(kReleasePath);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().body, "reservation_id=" + reservation.toUtf8());

    EXPECT_TRUE(impl.enqueue_pending_dero_zaru_release(record));
    EXPECT_TRUE(impl.dero_zaru_releases_queued.isEmpty()) << "released once in a generation";
    EXPECT_EQ(requests(kReleasePath), 1);
}

// Each row gives one answer and checks whether it ends the release. An unknown reservation counts
// as released, and so does a 200 whose body lacks the flag; a 409 with another error and a 500
// leave the reservation in progress with the failure status.
TEST_F(AgentRelayDeroZaruTest, ServiceAnswersDecideTheOutcome)
{
    struct Row
    {
        const char *name;
        bool known; // a reservation the service holds
        int status; // a one-shot answer; 0: the service's own
        QByteArray body;
        // False means the first answer failed the job, so the reservation still waits for its
        // retry.
        bool released_first;
    };
    const Row rows[] = {
        {"a live reservation", true, 0, {}, true},
        {"an unknown reservation is already gone", false, 0, {}, true},
        {"409 with another error", true, 409, R"({"error":"busy"})", false},
        {"500", true, 500, R"({"error":"internal"})", false},
        {"200 without a released flag", false, 200, "{}", true},
    };
    auto &impl = h.impl();
    // With the fixture's zero wait the retry could run at once. The queued answer would be used up
    // by then, so the service would release the reservation and the failed state would be gone
    // before the checks.
    impl.dero_zaru_release_retry_ms = 60'000; // the retry is looked at, not run
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        host.service().clear_requests();
        statuses.clear();
        const QString reservation = row.known ? reserve() : new_reservation();
        if (row.status != 0)
            queue_reply(kReleasePath, row.status, row.body);
        ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(send_record(QStringLiteral("q"), reservation)));
        ASSERT_TRUE(wait_until([&] { return settled(reservation); }));
        EXPECT_EQ(requests(kReleasePath), 1) << "no answer here is repeated at once";
        EXPECT_EQ(impl.released_dero_zaru_reservations.contains(reservation), row.released_first);
        EXPECT_EQ(impl.dero_zaru_releases_in_progress.contains(reservation), !row.released_first);
        EXPECT_EQ(impl.state.dero_zaru_release_status, row.released_first ? QString() : kFailed);
        // Drops what a failed row leaves behind and publishes again, so its entry and failure
        // status do not reach the next row.
        impl.dero_zaru_releases_in_progress.clear();
        impl.publish_dero_zaru_release_state();
    }
}

// Follows one reservation through a whole failed job and its retry. The 26 queued answers use up
// the 26 attempts of the first job; the retry then meets the service's own answer and releases
// with request 27. With 25 queued answers, attempt 26 would already succeed and no failure would
// be seen.
TEST_F(AgentRelayDeroZaruTest, StillReleasingForEveryAttemptFailsAndTheRetryReleases)
{
    auto &impl = h.impl();
    // Read from fresh harnesses, since SetUp has set both waits to zero in the fixture's own.
    EXPECT_EQ(RelayRuntimeHarness().impl().dero_zaru_release_retry_ms, 5000);
    EXPECT_EQ(RelayRuntimeHarness().impl().dero_zaru_release_poll_ms, 200);
    // Holds the request count at the first published failure; -1 means none seen yet. It is taken
    // inside the publish hook because the retry follows without a wait and would raise the count
    // to 27 before the test could read it.
    qsizetype sent_at_failure = -1;
    impl.publish_snapshot = [&] {
        statuses.append(impl.state.dero_zaru_release_status);
        if (impl.state.dero_zaru_release_status == kFailed && sent_at_failure < 0)
            sent_at_failure = requests(kReleasePath);
        return QJsonObject();
    };
    const QString reservation = reserve();
    queue_reply(kReleasePath, 202, R"({"released":false})", 26);
    ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(send_record(QStringLiteral("q1"), reservation)));
    // Waits for the released set and not for settled(), which would already be true after the
    // first job's failure.
    ASSERT_TRUE(wait_until([&] { return impl.released_dero_zaru_reservations.contains(reservation); }));
    EXPECT_EQ(sent_at_failure, 26) << "the first job gives up after 26 attempts";
    EXPECT_EQ(requests(kReleasePath), 27) << "then one more after the retry wait";
    EXPECT_TRUE(statuses.contains(kFailed));
    EXPECT_EQ(statuses.back(), QString());
    EXPECT_FALSE(impl.state.dero_zaru_release_pending);
}

// The request goes out in all three rows, but its result belongs to a context that has since
// changed. The outcome then marks nothing as released and leaves no failure or pending state,
// while the queued entry is still cleared.
TEST_F(AgentRelayDeroZaruTest, AnOutcomeForAnotherWorkspaceAccountOrGenerationIsDropped)
{
    struct Row
    {
        const char *name;
        std::function<void(AgentRelayDeroZaruTest &)> change;
    };
    const Row rows[] = {
        {"workspace", [](AgentRelayDeroZaruTest &t) { t.workspace.workspace_id = kTeam; }},
        {"account", [](AgentRelayDeroZaruTest &t) { t.account_id = QStringLiteral("acct-2"); }},
        {"generation", [](AgentRelayDeroZaruTest &t) { ++t.h.impl().dero_zaru_release_generation; }},
    };
    auto &impl = h.impl();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Undoes the workspace and account changes of earlier rows, so that a row differs from its
        // starting state in one thing alone. The generation row comes last and needs no undoing.
        workspace = {};
        account_id = QStringLiteral("acct-1");
        host.service().clear_requests();
        const QString reservation = reserve();
        // The outcome is posted to this thread, so it arrives after the change.
        ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(send_record(QStringLiteral("q"), reservation)));
        // Must come after the enqueue and before the wait: changed earlier, the job would start in
        // the new context and its outcome would count.
        row.change(*this);
        ASSERT_TRUE(wait_until([&] { return settled(reservation); }));
        EXPECT_EQ(requests(kReleasePath), 1);
        EXPECT_FALSE(impl.released_dero_zaru_reservations.contains(reservation));
        EXPECT_FALSE(impl.dero_zaru_releases_in_progress.contains(reservation));
        EXPECT_FALSE(impl.state.dero_zaru_release_pending);
        EXPECT_TRUE(impl.state.dero_zaru_release_status.isEmpty());
    }
}

// The team comes from the record, since no team workspace is selected here. The workspace id is
// given with a space on both sides, and the body must carry it trimmed: " team-1 " is sent as
// team_id=team-1.
TEST_F(AgentRelayDeroZaruTest, ATeamReleaseNamesItsTeam)
{
    auto &impl = h.impl();
    const QString reservation = reserve(kTeam);
    ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(
        send_record(QStringLiteral("q1"), reservation, QStringLiteral(" %1 ").arg(kTeam))));
    ASSERT_TRUE(wait_until([&] { return settled(reservation); }));
    const auto sent = host.service().requests_to(kReleasePath);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent.front().body,
        "reservation_id=" + reservation.toUtf8() + "&team_id=" + kTeam.toUtf8());
    EXPECT_TRUE(impl.released_dero_zaru_reservations.contains(reservation));
}

TEST_F(AgentRelayDeroZaruTest, ARefusedJobFailsAtOnceAndIsRetried)
{
    auto &impl = h.impl();
    impl.dero_zaru_release_retry_ms = 60'000;
    // A stopped pool takes no jobs, so the enqueue call itself meets the refusal.
    pool.stop(5000);
    const QString reservation = reserve();
    // False here differs from false for a record with nothing to release: the reservation stays in
    // progress and pending, waiting for the retry, while the queued set is empty because no job
    // runs.
    EXPECT_FALSE(impl.enqueue_pending_dero_zaru_release(send_record(QStringLiteral("q1"), reservation)));
    EXPECT_EQ(impl.state.dero_zaru_release_status,
        QStringLiteral("Dero Zaru cleanup is temporarily unavailable."));
    EXPECT_TRUE(impl.state.dero_zaru_release_pending);
    EXPECT_TRUE(impl.dero_zaru_releases_in_progress.contains(reservation));
    EXPECT_TRUE(impl.dero_zaru_releases_queued.isEmpty());
}

// A cancelled record held back in restored_cancelled_records is handed over by the next scheduling
// pass. The list is emptied within the call, and the release itself follows later.
TEST_F(AgentRelayDeroZaruTest, DeferredReleasesGoOutOnTheNextSchedulingPass)
{
    auto &impl = h.impl();
    const QString reservation = reserve();
    impl.restored_cancelled_records.push_back(send_record(QStringLiteral("q1"), reservation));
    // Relay work is switched off to show that giving back a reservation does not depend on it.
    impl.relay_work_allowed = [] { return false; };
    impl.schedule_relay_queue();
    EXPECT_TRUE(impl.restored_cancelled_records.empty());
    ASSERT_TRUE(wait_until([&] { return impl.released_dero_zaru_reservations.contains(reservation); }));
}

// Records with the same resume id are merged into one, although their queue ids differ. The
// reservation that loses its record is released, and the one still held must stay untouched.
TEST_F(AgentRelayDeroZaruTest, AMergedAwayDuplicateGivesBackOnlyAReservationNoKeptRecordHolds)
{
    auto &impl = h.impl();
    const QString first = reserve();
    const QString second = reserve();
    auto kept = send_record(QStringLiteral("relay:send:res-1"), first);
    kept.resume_id = QStringLiteral("res-1");
    auto duplicate = send_record(QStringLiteral("relay:send:other"), second);
    duplicate.resume_id = QStringLiteral("res-1");
    ASSERT_TRUE(impl.upsert_relay_queue_record(kept, false, false));
    ASSERT_TRUE(impl.upsert_relay_queue_record(duplicate, false, false));
    ASSERT_EQ(impl.state.relay_queue_records.size(), 1u);
    // The test does not fix which reservation survives the merge. It reads the survivor from the
    // remaining record and takes the other as dropped.
    const QString survivor = vorlen::desktop::agent_detail::dero_zaru_reservation_id(
        impl.state.relay_queue_records.front());
    ASSERT_TRUE(survivor == first || survivor == second);
    const QString dropped = survivor == first ? second : first;
    ASSERT_TRUE(wait_until([&] { return impl.released_dero_zaru_reservations.contains(dropped); }));
    EXPECT_FALSE(impl.dero_zaru_releases_in_progress.contains(survivor));
    ASSERT_EQ(requests(kReleasePath), 1);

    // A dropped record whose reservation the kept one still holds releases nothing.
    auto holding = send_record(QStringLiteral("relay:send:again"), survivor);
    holding.resume_id = QStringLiteral("res-1");
    ASSERT_TRUE(impl.upsert_relay_queue_record(holding, false, false));
    // Can be checked without a wait, because enqueueing a release marks the reservation as in
    // progress before it returns.
    EXPECT_FALSE(impl.dero_zaru_releases_in_progress.contains(survivor));
    EXPECT_FALSE(impl.released_dero_zaru_reservations.contains(survivor));
}

// Eight records lead to two renewals. s1 and s2 share one reservation and t1 has the team's; n1
// does not use a pass, r1 is a receive, and the last three are completed, failed or cancelled.
TEST_F(AgentRelayDeroZaruTest, LeasesAreRenewedOncePerReservationOfOpenSends)
{
    auto &impl = h.impl();
    const QString shared = reserve();
    const QString team = reserve(kTeam);
    auto receive = send_record(QStringLiteral("r1"), reserve());
    receive.direction = DesktopTransferQueueDirection::receive;
    auto completed = send_record(QStringLiteral("c1"), reserve());
    completed.state = DesktopTransferQueueState::completed;
    auto failed = send_record(QStringLiteral("f1"), reserve());
    failed.state = DesktopTransferQueueState::failed;
    auto cancelled = send_record(QStringLiteral("x1"), reserve());
    cancelled.state = DesktopTransferQueueState::cancelled;
    impl.state.relay_queue_records = {send_record(QStringLiteral("s1"), shared),
        send_record(QStringLiteral("s2"), shared), send_record(QStringLiteral("t1"), team, kTeam),
        send_record(QStringLiteral("n1"), reserve(), QStringLiteral("private"), false), receive,
        completed, failed, cancelled};

    impl.renew_pending_dero_zaru_leases();
    ASSERT_TRUE(wait_until([&] { return requests(kRenewPath) == 2; }));
    QList<QByteArray> bodies;
    for (const auto &request : host.service().requests_to(kRenewPath))
        bodies.append(request.body);
    // Renewals run on pool workers and may arrive in either order, so both lists are sorted before
    // comparing.
    std::sort(bodies.begin(), bodies.end());
    QList<QByteArray> expected{
        "reservation_id=" + shared.toUtf8() + "&durable_restart_resume=true",
        "reservation_id=" + team.toUtf8() + "&durable_restart_resume=true&team_id=" + kTeam.toUtf8()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bodies, expected);
}

// The same record is renewed twice: first the service answers 409 because the reservation is gone,
// then a queued 500 takes its place. One log line in the end shows that the 409 wrote none.
TEST_F(AgentRelayDeroZaruTest, OnlyAFailureOtherThan409IsLogged)
{
    QTemporaryDir logs;
    ::Logger::Init("lease", triv::info, 1 << 20, 1, logs.path().toStdString(), false);
    // Reads the log files anew at each call, so wait_until can see a line that a worker writes
    // later.
    const auto log_text = [&] {
        QString text;
        for (const QString &name : QDir(logs.path()).entryList(QDir::Files)) {
            QFile file(QDir(logs.path()).filePath(name));
            if (file.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(file.readAll());
        }
        return text;
    };
    auto &impl = h.impl();
    // Released: the service answers 409.
    const QString gone = reserve();
    impl.state.relay_queue_records = {send_record(QStringLiteral("q1"), gone)};
    ASSERT_TRUE(impl.enqueue_pending_dero_zaru_release(impl.state.relay_queue_records.front()));
    ASSERT_TRUE(wait_until([&] { return impl.released_dero_zaru_reservations.contains(gone); }));
    impl.renew_pending_dero_zaru_leases();
    // The first renewal must have reached the service before the 500 is queued, or the 500 would
    // answer that one instead.
    ASSERT_TRUE(wait_until([&] { return requests(kRenewPath) == 1; }));
    queue_reply(kRenewPath, 500, R"({"error":"internal"})");
    impl.renew_pending_dero_zaru_leases();
    ASSERT_TRUE(wait_until([&] {
        return log_text().contains(QStringLiteral("dero_zaru_pending_lease_renewal_failed"));
    }));
    // The workers stop before the logger is reset, so no job logs during the reset and the text
    // read afterwards is final.
    pool.stop(5000);
    ::Logger::ResetForTesting();
    const QString text = log_text();
    EXPECT_EQ(text.count(QStringLiteral("dero_zaru_pending_lease_renewal_failed")), 1) << text.toStdString();
    // The line names the record by a fingerprint of its queue id, with the HTTP status and the
    // error code taken from the body.
    EXPECT_TRUE(text.contains(QStringLiteral("queue_fp=%1 http_status=500 error_code=internal")
                                  .arg(vorlen::desktop::diagnostic_fingerprint(QStringLiteral("q1")))))
        << text.toStdString();
    EXPECT_EQ(host.service().requests_to(kRenewPath).size(), 2);
}

// The interval is read from the environment while the harness is constructed, so the variable is
// set just before and removed right after. A separate harness is needed because the fixture's own
// already exists.
TEST_F(AgentRelayDeroZaruTest, InitializeRenewsAtOnceAndThenOnTheLeaseTimer)
{
    qputenv("VF_DERO_ZARU_PENDING_LEASE_RENEWAL_INTERVAL_MS", "100");
    RelayRuntimeHarness fast;
    qunsetenv("VF_DERO_ZARU_PENDING_LEASE_RENEWAL_INTERVAL_MS");
    auto &impl = fast.impl();
    impl.endpoint_resolver = resolver.get();
    impl.session_client = session_client.get();
    impl.worker_pool = &pool;
    impl.timer_context = &context;
    impl.state.relay_queue_records = {send_record(QStringLiteral("s1"), reserve())};
    impl.initialize();
    // With one record, a renewal pass sends one request. Three requests therefore mean the one at
    // start plus two timer ticks, which shows that the timer repeats.
    ASSERT_TRUE(wait_until([&] { return requests(kRenewPath) >= 3; }))
        << "one at start, then one per interval";
}

} // namespace agent_relay_dero_zaru_test
