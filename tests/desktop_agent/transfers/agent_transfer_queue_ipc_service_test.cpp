// Pause, resume, cancel and the clears of relay queue rows through the transfer-queue service,
// over a real state database file, the real relay runtime and the real worker pool.

#include "../relay/agent_relay_runtime_harness.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/relay/desktop_agent_relay_payload.h"
#include "desktop_agent/transfers/desktop_agent_transfer_queue_ipc_service.h"
#include "desktop_client/relay/relay_client.h"
#include "desktop_client/relay/relay_path_utilities.h"
#include "desktop_client/relay/relay_transfer.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/wait_until.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace agent_transfer_queue_ipc_service_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::InertRelayTransport;
using vf::relay_test::RelayRuntimeHarness;
using vf::test_support::wait_until;
using QueueState = DesktopTransferQueueState;
using Direction = DesktopTransferQueueDirection;

constexpr qint64 kNow = 1'800'000'000;

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

struct Handed
{
    QStringList items;
    QString reason;
};

class AgentTransferQueueIpcServiceTest : public ::testing::Test
{
public:
    void SetUp() override
    {
        auto &impl = h.impl();
        impl.timer_context = &context;
        impl.active_account_id = [] { return QStringLiteral("acct-1"); };
        impl.selected_team_workspace = []() -> const teams::TeamWorkspace * { return nullptr; };
        h.install_client(Direction::send);
        h.install_client(Direction::receive);
        service = std::make_unique<AgentTransferQueueIpcService>(dependencies());
    }

    void TearDown() override { pool.stop(5000); }

    AgentTransferQueueIpcService::Dependencies dependencies()
    {
        AgentTransferQueueIpcService::Dependencies deps;
        deps.control_state = &control;
        deps.session_state = &h.session;
        deps.context = &context;
        deps.worker_pool = &pool;
        deps.relay_runtime = h.service.get();
        deps.secure_store_available = true;
        deps.release_secure_refs = [this](QStringList items, const QString &reason) {
            secrets.append({items, reason});
        };
        deps.release_files = [this](QStringList items, const QString &reason) {
            files.append({items, reason});
        };
        deps.snapshot = [] { return QJsonObject{{QStringLiteral("relay"), QJsonObject()}}; };
        deps.make_response = [](const QString &id, bool ok, const QJsonObject &snapshot) {
            return ipc::make_success_response(
                id, QJsonObject{{QStringLiteral("ok"), ok}, {QStringLiteral("snapshot"), snapshot}});
        };
        deps.fallback_error = [](const QString &error, const QString &fallback) {
            return error.trimmed().isEmpty() ? fallback : error.trimmed();
        };
        deps.now_seconds = [] { return kNow; };
        return deps;
    }

    // A relay row stored and held by the runtime, keyed as the runtime keys it: by its
    // direction and resume id, here `name`.
    DesktopTransferQueueRecord add_row(const QString &name, Direction direction, QueueState state,
                                       QJsonObject payload = {})
    {
        DesktopTransferQueueRecord record;
        record.queue_id = desktop_relay_transfer_queue_id_for_resume(
            direction == Direction::receive ? relay::RelayTransferDirection::receive
                                            : relay::RelayTransferDirection::send,
            name);
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction;
        record.state = state;
        record.workspace_id = QStringLiteral("private");
        record.transfer_id = name + QStringLiteral("-transfer");
        record.resume_id = name;
        record.secret_ref = QStringLiteral("vf_relay_queue:") + name;
        record.created_at = 1'700'000'000;
        record.updated_at = 1'700'000'000;
        if (state == QueueState::completed || state == QueueState::cancelled || state == QueueState::failed)
            record.completed_at = 1'700'000'100;
        record.payload_json = compact(payload);
        EXPECT_TRUE(h.store.save_transfer_queue_record(record));
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, false, true));
        EXPECT_NE(h.impl().relay_queue_record_by_id(record.queue_id), nullptr);
        rows.insert(name, record);
        return record;
    }

    // The row's resume record, with its partial inside the managed downloads folder.
    QString add_resume(const DesktopTransferQueueRecord &record)
    {
        const auto direction = record.direction == Direction::receive ? relay::RelayTransferDirection::receive
                                                                      : relay::RelayTransferDirection::send;
        const QString folder = h.dir.filePath(QStringLiteral("relay-downloads"));
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString partial = QDir(folder).filePath(record.resume_id + QStringLiteral(".part"));
        QFile file(partial);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        DesktopRelayResumeRecord resume;
        resume.direction = direction;
        resume.metadata.transfer_id = record.resume_id;
        resume.metadata.relay_session_token_ref = QStringLiteral("token-ref:") + record.resume_id;
        resume.metadata.partial_path = partial;
        resume.local_encryption_key_ref = QStringLiteral("key-ref:") + record.resume_id;
        EXPECT_TRUE(h.store.save_relay_resume_record(resume));
        return partial;
    }

    void send(const QString &method, const QJsonObject &params = {})
    {
        service->handle_ipc(ipc::make_request(QStringLiteral("r%1").arg(++sent), method, params),
                            [this](QJsonObject reply) { replies.append(reply); });
    }

    // The answer of the last request, waited for on its completion.
    QJsonObject answer()
    {
        EXPECT_TRUE(wait_until([this] { return replies.size() == sent; }));
        return replies.isEmpty() ? QJsonObject() : replies.constLast();
    }

    static bool ok_of(const QJsonObject &reply)
    {
        return reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("ok")).toBool();
    }

    QString qid(const QString &name) const { return rows.value(name).queue_id; }

    // A send the runtime holds as transferring, and its running row, stored and held; empty
    // when any step failed (the failure is reported here).
    std::shared_ptr<relay::RelayTransfer> start_live_send(const QString &name)
    {
        auto &impl = h.impl();
        const auto transfer = impl.send_runtime.client->start_send(relay::StartRelaySendRequest());
        if (!transfer) {
            ADD_FAILURE() << "the send did not start";
            return nullptr;
        }
        for (const auto type : {relay::RelayTransportEventType::connecting, relay::RelayTransportEventType::transfer_started}) {
            relay::RelayTransportEvent event;
            event.type = type;
            if (!transfer->apply_transport_event(event)) {
                ADD_FAILURE() << "the send did not take its transport events";
                return nullptr;
            }
        }
        auto row = add_row(name, Direction::send, QueueState::running);
        row.transfer_id = transfer->id();
        if (!h.store.save_transfer_queue_record(row) || !impl.upsert_relay_queue_record(row, false, true)) {
            ADD_FAILURE() << "the send's row was not stored and held";
            return nullptr;
        }
        rows.insert(name, row);
        return transfer;
    }

    std::optional<DesktopTransferQueueRecord> stored(const QString &name)
    {
        return h.store.transfer_queue_record(qid(name));
    }

    const DesktopTransferQueueRecord *held(const QString &name)
    {
        return h.impl().relay_queue_record_by_id(qid(name));
    }

    std::optional<QueueState> held_state(const QString &name)
    {
        const DesktopTransferQueueRecord *record = held(name);
        return record ? std::optional<QueueState>(record->state) : std::nullopt;
    }

    QStringList released_secrets() const
    {
        QStringList all;
        for (const Handed &handed : secrets)
            all += handed.items;
        return all;
    }

    QStringList released_files() const
    {
        QStringList all;
        for (const Handed &handed : files)
            all += handed.items;
        return all;
    }

    RelayRuntimeHarness h;
    QObject context;
    AgentIpcBlockingWorkerPool pool;
    AgentTransferQueueControlState control;
    std::unique_ptr<AgentTransferQueueIpcService> service;
    QHash<QString, DesktopTransferQueueRecord> rows;
    QList<QJsonObject> replies;
    int sent = 0;
    QList<Handed> secrets;
    QList<Handed> files;
};

TEST_F(AgentTransferQueueIpcServiceTest, PauseSavesAndAppliesTheRowAndRefusesASecondControlMeanwhile)
{
    add_row(QStringLiteral("q1"), Direction::send, QueueState::running);
    add_row(QStringLiteral("q2"), Direction::send, QueueState::running);

    send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    EXPECT_TRUE(control.in_flight);
    // Refused at once, before the first one completes, and nothing of it is written.
    send(QStringLiteral("relay.pauseTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q2"))}});
    ASSERT_EQ(replies.size(), 1);
    EXPECT_FALSE(ok_of(replies.at(0)));

    ASSERT_TRUE(wait_until([this] { return replies.size() == 2; }));
    EXPECT_TRUE(ok_of(replies.at(1)));
    EXPECT_FALSE(control.in_flight);
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::paused);
    EXPECT_TRUE(stored(QStringLiteral("q1"))->user_paused);
    EXPECT_EQ(stored(QStringLiteral("q1"))->updated_at, kNow);
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::paused);
    EXPECT_EQ(stored(QStringLiteral("q2"))->state, QueueState::running);
    EXPECT_EQ(held_state(QStringLiteral("q2")), QueueState::running);
    EXPECT_TRUE(secrets.isEmpty());
}

TEST_F(AgentTransferQueueIpcServiceTest, ResumeByTransferIdQueuesThePausedRow)
{
    auto row = add_row(QStringLiteral("q1"), Direction::receive, QueueState::paused);
    row.user_paused = true;
    ASSERT_TRUE(h.store.save_transfer_queue_record(row));
    ASSERT_TRUE(h.impl().upsert_relay_queue_record(row, false, true));

    send(QStringLiteral("relay.resumeTransfer"), {{QStringLiteral("transfer_id"), QStringLiteral("q1-transfer")}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::queued);
    EXPECT_FALSE(stored(QStringLiteral("q1"))->user_paused);
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::queued);
}

TEST_F(AgentTransferQueueIpcServiceTest, CancelOfAQuiescentRowEndsItAndReleasesItsSecretsAndFiles)
{
    const auto row = add_row(QStringLiteral("q1"), Direction::receive, QueueState::running);
    const QString partial = add_resume(row);

    send(QStringLiteral("relay.cancelTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::cancelled);
    EXPECT_EQ(stored(QStringLiteral("q1"))->completed_at, kNow);
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::cancelled);
    EXPECT_FALSE(h.store.relay_resume_record(relay::RelayTransferDirection::receive, row.resume_id));
    EXPECT_EQ(released_secrets(),
              (QStringList{QStringLiteral("vf_relay_queue:q1"), QStringLiteral("vf_relay_session:receive:q1"),
                           QStringLiteral("token-ref:q1"), QStringLiteral("key-ref:q1")}));
    EXPECT_EQ(secrets.at(0).reason, QStringLiteral("transfer-queue-control-cleanup"));
    EXPECT_EQ(released_files(), QStringList{QDir::cleanPath(partial)});
    EXPECT_EQ(files.at(0).reason, QStringLiteral("relay-terminal-artifact-cleanup"));
}

TEST_F(AgentTransferQueueIpcServiceTest, CancelOfABusyTransferLeavesItsResumeRecordToTheRuntime)
{
    const auto row = add_row(QStringLiteral("q1"), Direction::send, QueueState::running);
    add_resume(row);
    std::static_pointer_cast<InertRelayTransport>(h.impl().send_runtime.transport)->quiescent = false;

    send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::cancelled);
    EXPECT_TRUE(h.store.relay_resume_record(relay::RelayTransferDirection::send, row.resume_id));
    EXPECT_TRUE(secrets.isEmpty());
}

TEST_F(AgentTransferQueueIpcServiceTest, ClearCompletedRemovesFinishedRowsTheirResumeRowsAndArtifacts)
{
    const auto done = add_row(QStringLiteral("done"), Direction::receive, QueueState::completed);
    const auto cancelled = add_row(QStringLiteral("cancelled"), Direction::send, QueueState::cancelled);
    add_row(QStringLiteral("running"), Direction::send, QueueState::running);
    add_row(QStringLiteral("failed"), Direction::send, QueueState::failed);
    const QString partial = add_resume(done);
    add_resume(cancelled);

    send(QStringLiteral("transferQueue.clearCompleted"));
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_FALSE(stored(QStringLiteral("done")));
    EXPECT_FALSE(stored(QStringLiteral("cancelled")));
    EXPECT_EQ(held(QStringLiteral("done")), nullptr);
    EXPECT_EQ(held(QStringLiteral("cancelled")), nullptr);
    EXPECT_TRUE(stored(QStringLiteral("running")));
    EXPECT_TRUE(stored(QStringLiteral("failed")));
    EXPECT_TRUE(h.store.all_relay_resume_records().empty());
    const QStringList released = released_secrets();
    for (const QString &ref : {QStringLiteral("vf_relay_queue:done"), QStringLiteral("vf_relay_queue:cancelled"),
                               QStringLiteral("token-ref:done"), QStringLiteral("key-ref:cancelled"),
                               QStringLiteral("vf_relay_session:send:cancelled")})
        EXPECT_TRUE(released.contains(ref)) << ref.toStdString();
    EXPECT_TRUE(released_files().contains(QDir::cleanPath(partial)));

    // Nothing finished is left: refused, nothing released again.
    secrets.clear();
    send(QStringLiteral("transferQueue.clearCompleted"));
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_TRUE(secrets.isEmpty());
}

TEST_F(AgentTransferQueueIpcServiceTest, ClearFailedRemovesFailedRowsOrTheOneNamed)
{
    add_row(QStringLiteral("f1"), Direction::send, QueueState::failed);
    add_row(QStringLiteral("f2"), Direction::receive, QueueState::failed);
    add_row(QStringLiteral("running"), Direction::send, QueueState::running);

    send(QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("queue_id"), QStringLiteral(" %1 ").arg(qid(QStringLiteral("f2")))}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_FALSE(stored(QStringLiteral("f2")));
    EXPECT_TRUE(stored(QStringLiteral("f1")));

    send(QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("queue_id"), qid(QStringLiteral("running"))}});
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_TRUE(stored(QStringLiteral("running")));

    send(QStringLiteral("transferQueue.clearFailed"));
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_FALSE(stored(QStringLiteral("f1")));
    EXPECT_EQ(held(QStringLiteral("f1")), nullptr);
    EXPECT_TRUE(stored(QStringLiteral("running")));
    EXPECT_TRUE(released_secrets().contains(QStringLiteral("vf_relay_queue:f1")));
}

TEST_F(AgentTransferQueueIpcServiceTest, RefusalsAnswerOkFalseWithoutTextAndChangeNothing)
{
    add_row(QStringLiteral("failed"), Direction::send, QueueState::failed);
    add_row(QStringLiteral("history"), Direction::send, QueueState::completed,
            {{QStringLiteral("history_only"), true}});
    add_row(QStringLiteral("running"), Direction::send, QueueState::running);
    add_row(QStringLiteral("done"), Direction::send, QueueState::completed);

    const QJsonObject vault_key{{QStringLiteral("queue_id"), QStringLiteral("vault:running")}};
    const struct
    {
        QString method;
        QJsonObject params;
    } cases[] = {
        {QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), qid(QStringLiteral("failed"))}}},
        {QStringLiteral("relay.pauseTransfer"), {{QStringLiteral("transfer_id"), QStringLiteral("failed-transfer")}}},
        {QStringLiteral("transferQueue.resume"), {{QStringLiteral("queue_id"), qid(QStringLiteral("done"))}}},
        {QStringLiteral("transferQueue.pause"), vault_key},
        {QStringLiteral("transferQueue.resume"), vault_key},
        {QStringLiteral("transferQueue.cancel"), vault_key},
        {QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), qid(QStringLiteral("history"))}}},
        {QStringLiteral("relay.cancelTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("history"))}}},
        {QStringLiteral("relay.cancelTransfer"), {{QStringLiteral("transfer_id"), QStringLiteral("unknown")}}},
        {QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), QStringLiteral("")}}},
        {QStringLiteral("transferQueue.pauseBatch"), {{QStringLiteral("batch_id"), QStringLiteral("b1")}}},
        {QStringLiteral("transferQueue.cancelBatch"), {{QStringLiteral("batch_id"), QStringLiteral("  ")}}},
        {QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("sync_root_id"), QStringLiteral("root")}}},
        {QStringLiteral("transferQueue.clearFailed"), vault_key},
        {QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("queue_id"), 7}}},
    };
    const auto before = h.store.transfer_queue_records();
    for (const auto &c : cases) {
        send(c.method, c.params);
        ASSERT_EQ(replies.size(), sent) << c.method.toStdString();
        EXPECT_FALSE(ok_of(replies.constLast())) << c.method.toStdString();
        EXPECT_FALSE(control.in_flight);
    }
    EXPECT_TRUE(h.service->state().error.isEmpty());
    const auto after = h.store.transfer_queue_records();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_TRUE(desktop_transfer_queue_record_semantically_equal(after.at(i), before.at(i)));
    EXPECT_EQ(held_state(QStringLiteral("running")), QueueState::running);
    EXPECT_TRUE(secrets.isEmpty());
}

TEST_F(AgentTransferQueueIpcServiceTest, AnUnknownMethodIsNotFoundAndClearsNothing)
{
    add_row(QStringLiteral("failed"), Direction::send, QueueState::failed);
    send(QStringLiteral("transferQueue.clearEverything"));
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies.at(0).value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
              QStringLiteral("method_not_found"));
    EXPECT_TRUE(stored(QStringLiteral("failed")));
    EXPECT_FALSE(control.in_flight);
}

TEST_F(AgentTransferQueueIpcServiceTest, AStaleCompletionAnswersFalseAppliesNothingAndStillReleasesWhatItEnded)
{
    const auto row = add_row(QStringLiteral("q1"), Direction::receive, QueueState::running);
    const QString partial = add_resume(row);

    send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    // The composition resets the runtimes (a sign-out) while the job runs.
    ++control.generation;
    control.in_flight = false;
    const QJsonObject reply = answer();
    EXPECT_FALSE(ok_of(reply));
    EXPECT_TRUE(h.service->state().error.isEmpty());
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::cancelled);
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::running);
    EXPECT_FALSE(h.store.relay_resume_record(relay::RelayTransferDirection::receive, row.resume_id));
    EXPECT_TRUE(released_secrets().contains(QStringLiteral("vf_relay_queue:q1")));
    EXPECT_TRUE(released_secrets().contains(QStringLiteral("key-ref:q1")));
    EXPECT_EQ(released_files(), QStringList{QDir::cleanPath(partial)});
}

TEST_F(AgentTransferQueueIpcServiceTest, AStalePauseLeavesTheRuntimeRowAndAFreshControlFollows)
{
    add_row(QStringLiteral("q1"), Direction::send, QueueState::running);

    send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    const quint64 taken = control.generation;
    ++h.impl().queue_generation;
    EXPECT_FALSE(ok_of(answer()));
    // The control generation still matched: the flag is cleared and the next control runs.
    EXPECT_EQ(control.generation, taken);
    EXPECT_FALSE(control.in_flight);
    EXPECT_EQ(stored(QStringLiteral("q1"))->state, QueueState::paused);
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::running);
    EXPECT_TRUE(secrets.isEmpty());

    send(QStringLiteral("transferQueue.cancel"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::cancelled);
}

TEST_F(AgentTransferQueueIpcServiceTest, AFailedWriteIsReportedInTheRelayQueueError)
{
    add_row(QStringLiteral("q1"), Direction::send, QueueState::running);
    h.session.state_store_path = QStringLiteral("  ");

    send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_EQ(h.service->state().error, QStringLiteral("Local transfer storage is unavailable."));
    EXPECT_EQ(held_state(QStringLiteral("q1")), QueueState::running);
    EXPECT_FALSE(control.in_flight);
}

TEST_F(AgentTransferQueueIpcServiceTest, ARefusedJobClearsTheFlagAndSaysTheWorkerIsUnavailable)
{
    add_row(QStringLiteral("q1"), Direction::send, QueueState::running);
    pool.stop(5000);

    send(QStringLiteral("transferQueue.pause"), {{QStringLiteral("queue_id"), qid(QStringLiteral("q1"))}});
    ASSERT_EQ(replies.size(), 1);
    EXPECT_FALSE(ok_of(replies.at(0)));
    EXPECT_FALSE(control.in_flight);
    EXPECT_EQ(h.service->state().error, QStringLiteral("IPC worker is unavailable."));
}

// The three relay controls of a row whose transfer is alive in the runtime act on that
// transfer: pause holds it, resume carries on the same transfer, cancel ends it.
TEST_F(AgentTransferQueueIpcServiceTest, RelayControlsOfALiveRowActOnItsTransfer)
{
    auto &impl = h.impl();
    relay::RelayClient &client = *impl.send_runtime.client;
    const std::shared_ptr<relay::RelayTransfer> transfer = start_live_send(QStringLiteral("live"));
    ASSERT_TRUE(transfer);
    const qsizetype live_transfers = client.list_transfers().size();

    send(QStringLiteral("relay.pauseTransfer"), {{QStringLiteral("transfer_id"), transfer->id()}});
    ASSERT_TRUE(ok_of(answer()));
    EXPECT_EQ(transfer->snapshot().state, relay::RelayTransferState::paused);
    EXPECT_EQ(stored(QStringLiteral("live"))->state, QueueState::paused);
    EXPECT_EQ(held_state(QStringLiteral("live")), QueueState::paused);

    // The resumed row is launched by the scheduler pass the control asks for, on the same
    // transfer rather than a new one.
    send(QStringLiteral("relay.resumeTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("live"))}});
    ASSERT_TRUE(ok_of(answer()));
    ASSERT_TRUE(wait_until([&] { return held_state(QStringLiteral("live")) == QueueState::running; }))
        << static_cast<int>(held_state(QStringLiteral("live")).value_or(QueueState::failed));
    EXPECT_NE(transfer->snapshot().state, relay::RelayTransferState::paused);
    EXPECT_FALSE(relay::relay_is_terminal_state(transfer->snapshot().state));
    EXPECT_EQ(held(QStringLiteral("live"))->transfer_id, transfer->id());
    EXPECT_EQ(client.list_transfers().size(), live_transfers);

    send(QStringLiteral("relay.cancelTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("live"))}});
    ASSERT_TRUE(ok_of(answer()));
    EXPECT_EQ(transfer->snapshot().state, relay::RelayTransferState::cancelled);
    EXPECT_EQ(stored(QStringLiteral("live"))->state, QueueState::cancelled);
    EXPECT_EQ(held_state(QStringLiteral("live")), QueueState::cancelled);
}

// The job saves the pause on a pool thread and posts its completion to this one; a checkpoint
// the transfer reports before that completion runs must not write the row back as running.
TEST_F(AgentTransferQueueIpcServiceTest, PauseOfALiveSendSurvivesACheckpointBeforeItsCompletion)
{
    auto &impl = h.impl();
    const std::shared_ptr<relay::RelayTransfer> transfer = start_live_send(QStringLiteral("live"));
    ASSERT_TRUE(transfer);
    const auto checkpoint = [&](qint64 offset) {
        relay::RelayResumeMetadata metadata;
        metadata.transfer_id = QStringLiteral("live");
        metadata.staked_offset = offset;
        relay::RelayTransportEvent event;
        event.type = relay::RelayTransportEventType::resume_metadata_updated;
        event.resume_metadata = metadata;
        ASSERT_TRUE(transfer->apply_transport_event(event));
        impl.persist_relay_resume_state(relay::RelayTransferDirection::send, transfer->id());
    };
    checkpoint(100);
    ASSERT_EQ(stored(QStringLiteral("live"))->state, QueueState::running);

    send(QStringLiteral("relay.pauseTransfer"), {{QStringLiteral("queue_id"), qid(QStringLiteral("live"))}});
    // The completion is queued to this thread, so it waits while this loop runs no events.
    const QDeadlineTimer deadline(10000);
    const auto saved_paused = [&] {
        const auto row = stored(QStringLiteral("live"));
        return row && row->state == QueueState::paused;
    };
    while (!saved_paused() && !deadline.hasExpired())
        QThread::yieldCurrentThread();
    ASSERT_TRUE(saved_paused());
    ASSERT_TRUE(replies.isEmpty());
    ASSERT_EQ(held_state(QStringLiteral("live")), QueueState::running);

    checkpoint(200);
    ASSERT_TRUE(ok_of(answer()));
    EXPECT_EQ(h.store.relay_resume_record(relay::RelayTransferDirection::send, QStringLiteral("live"))
                  ->metadata.staked_offset,
              200);
    EXPECT_EQ(stored(QStringLiteral("live"))->state, QueueState::paused);
    EXPECT_TRUE(stored(QStringLiteral("live"))->user_paused);
    EXPECT_EQ(held_state(QStringLiteral("live")), QueueState::paused);
    EXPECT_EQ(transfer->snapshot().state, relay::RelayTransferState::paused);

    // Later checkpoints keep it paused too.
    checkpoint(300);
    EXPECT_EQ(stored(QStringLiteral("live"))->state, QueueState::paused);
    EXPECT_TRUE(stored(QStringLiteral("live"))->user_paused);
}

} // namespace agent_transfer_queue_ipc_service_test

namespace agent_transfer_queue_ipc_service_test {

// A cloud family in the store and the runtime: a send parent and its files, or a download
// parent owing its release.
class AgentTransferQueueCloudRowsTest : public AgentTransferQueueIpcServiceTest
{
public:
    void SetUp() override
    {
        AgentTransferQueueIpcServiceTest::SetUp();
        h.impl().clean_up_secrets = [this](const QList<QString> &refs, const QString &reason) {
            runtime_secrets.append({QStringList(refs.begin(), refs.end()), reason});
        };
    }

    DesktopTransferQueueRecord add_cloud(const QString &name, const QString &queue_id, const QString &parent_id,
                                         Direction direction, QueueState state, QJsonObject payload,
                                         const QString &secret_ref)
    {
        DesktopTransferQueueRecord record;
        record.queue_id = queue_id;
        record.product = DesktopTransferQueueProduct::relay;
        record.direction = direction;
        record.state = state;
        record.workspace_id = QStringLiteral("private");
        record.transfer_id = queue_id.startsWith(QStringLiteral("relay:cloud-")) ? parent_id : name + QStringLiteral("-t");
        record.batch_id = parent_id;
        record.secret_ref = secret_ref;
        record.created_at = 1'700'000'000;
        record.updated_at = 1'700'000'000;
        if (state == QueueState::completed || state == QueueState::cancelled || state == QueueState::failed)
            record.completed_at = 1'700'000'100;
        record.payload_json = compact(payload);
        EXPECT_TRUE(h.store.save_transfer_queue_record(record));
        EXPECT_TRUE(h.impl().upsert_relay_queue_record(record, false, true));
        rows.insert(name, record);
        return record;
    }

    void add_send(const QString &id, QueueState parent_state, QueueState file_state, QJsonObject extra = {})
    {
        QJsonObject parent{{QStringLiteral("bundle"), true}, {QStringLiteral("cloud_parent_draft"), true},
                           {QStringLiteral("cloud_admitted"), true}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            parent.insert(it.key(), it.value());
        add_cloud(id, QStringLiteral("relay:cloud-parent:") + id, id, Direction::send, parent_state, parent,
                  QStringLiteral("vf_relay_bundle:") + id);
        add_cloud(id + QStringLiteral("-file"), QStringLiteral("relay:cloud:") + id + QStringLiteral("-file"), id,
                  Direction::send, file_state,
                  {{QStringLiteral("transport_mode"), QStringLiteral("cloud_backed")},
                   {QStringLiteral("cloud_parent_transfer_id"), id}},
                  QStringLiteral("cloud-context:send:%1:f1").arg(id));
    }

    bool flag(const std::optional<DesktopTransferQueueRecord> &row, const char *key) const
    {
        return row && json_object_from_compact(row->payload_json).value(QLatin1String(key)).toBool();
    }

    QStringList runtime_released(const QString &reason) const
    {
        QStringList all;
        for (const Handed &handed : runtime_secrets)
            if (handed.reason == reason)
                all += handed.items;
        return all;
    }

    QList<Handed> runtime_secrets;
};

TEST_F(AgentTransferQueueCloudRowsTest, ClearCompletedKeepsLinkHistoryAndOwedWorkAndRemovesTheRest)
{
    add_send(QStringLiteral("done"), QueueState::completed, QueueState::completed);
    add_send(QStringLiteral("revoking"), QueueState::cancelled, QueueState::cancelled,
             {{QStringLiteral("cloud_revoke_pending"), true}});
    add_cloud(QStringLiteral("download"), QStringLiteral("relay:cloud-receive-parent:dl"), QStringLiteral("dl"),
              Direction::receive, QueueState::cancelled,
              {{QStringLiteral("bundle"), true}, {QStringLiteral("cloud_recipient_parent"), true},
               {QStringLiteral("cloud_receive_release_pending"), true}},
              QStringLiteral("vf_relay_cloud_receive:dl"));
    add_row(QStringLiteral("plain"), Direction::send, QueueState::completed);

    send(QStringLiteral("transferQueue.clearCompleted"));
    EXPECT_TRUE(ok_of(answer()));
    // An admitted send stays as link history; its file and the file's secrets go.
    EXPECT_TRUE(flag(stored(QStringLiteral("done")), "history_only"));
    ASSERT_NE(held(QStringLiteral("done")), nullptr);
    EXPECT_TRUE(flag(std::optional(*held(QStringLiteral("done"))), "history_only"));
    EXPECT_FALSE(stored(QStringLiteral("done-file")));
    EXPECT_EQ(held(QStringLiteral("done-file")), nullptr);
    // Rows that still owe protocol work stay, only hidden.
    for (const char *name : {"revoking", "download"}) {
        const auto row = stored(QString::fromLatin1(name));
        ASSERT_TRUE(row) << name;
        EXPECT_TRUE(row->activity_cleared) << name;
        EXPECT_FALSE(flag(row, "history_only")) << name;
        ASSERT_NE(held(QString::fromLatin1(name)), nullptr);
        EXPECT_TRUE(held(QString::fromLatin1(name))->activity_cleared) << name;
    }
    EXPECT_FALSE(stored(QStringLiteral("revoking-file")));
    EXPECT_FALSE(stored(QStringLiteral("plain")));
    const QStringList cleared = runtime_released(QStringLiteral("cloud-queue-committed-clear"));
    EXPECT_TRUE(cleared.contains(QStringLiteral("cloud-context:send:done:f1")));
    EXPECT_TRUE(cleared.contains(QStringLiteral("cloud-context:send:revoking:f1")));
    EXPECT_FALSE(cleared.contains(QStringLiteral("vf_relay_bundle:done"))) << "the link keeps its key";
    EXPECT_FALSE(cleared.contains(QStringLiteral("vf_relay_cloud_receive:dl")));
}

TEST_F(AgentTransferQueueCloudRowsTest, ClearFailedTakesAFailedSendsActivityAndLeavesARunningOne)
{
    add_send(QStringLiteral("failed"), QueueState::failed, QueueState::failed);
    add_send(QStringLiteral("busy"), QueueState::failed, QueueState::running);

    // Named by one of its files: the whole failed send is cleared, the parent kept as history and
    // its file, still part of a failed send, only hidden.
    send(QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("queue_id"), qid(QStringLiteral("failed-file"))}});
    EXPECT_TRUE(ok_of(answer()));
    EXPECT_TRUE(flag(stored(QStringLiteral("failed")), "history_only"));
    ASSERT_TRUE(stored(QStringLiteral("failed-file")));
    EXPECT_TRUE(stored(QStringLiteral("failed-file"))->activity_cleared);
    ASSERT_NE(held(QStringLiteral("failed-file")), nullptr);
    EXPECT_TRUE(held(QStringLiteral("failed-file"))->activity_cleared);
    // A failed parent whose file still runs is not cleared.
    EXPECT_TRUE(stored(QStringLiteral("busy")));
    EXPECT_TRUE(stored(QStringLiteral("busy-file")));
    send(QStringLiteral("transferQueue.clearFailed"), {{QStringLiteral("queue_id"), qid(QStringLiteral("busy"))}});
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_FALSE(flag(stored(QStringLiteral("busy")), "history_only"));
}

TEST_F(AgentTransferQueueCloudRowsTest, TheRuntimeClearOfAFailedCloudSendUsesTheSameRetention)
{
    add_send(QStringLiteral("failed"), QueueState::failed, QueueState::failed);
    EXPECT_TRUE(h.service->clear_failed_bundle_queue_record(qid(QStringLiteral("failed"))));
    EXPECT_TRUE(flag(stored(QStringLiteral("failed")), "history_only"));
    ASSERT_NE(held(QStringLiteral("failed")), nullptr);
    EXPECT_TRUE(flag(std::optional(*held(QStringLiteral("failed"))), "history_only"));
    EXPECT_FALSE(stored(QStringLiteral("failed-file")));
    EXPECT_EQ(held(QStringLiteral("failed-file")), nullptr);
    EXPECT_TRUE(runtime_released(QStringLiteral("cloud-queue-committed-clear"))
                    .contains(QStringLiteral("cloud-context:send:failed:f1")));
    // Only a failed record is cleared here.
    add_send(QStringLiteral("running"), QueueState::running, QueueState::running);
    EXPECT_FALSE(h.service->clear_failed_bundle_queue_record(qid(QStringLiteral("running"))));
    EXPECT_TRUE(stored(QStringLiteral("running-file")));
}

TEST_F(AgentTransferQueueCloudRowsTest, WithoutAStateStoreCloudRowsAreNotClearedAndTheErrorSaysWhy)
{
    add_send(QStringLiteral("done"), QueueState::completed, QueueState::completed);
    h.session.state_store_open = false;
    send(QStringLiteral("transferQueue.clearCompleted"));
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_EQ(h.impl().state.error, QStringLiteral("Local cloud transfer storage is unavailable."));
    h.session.state_store_open = true;
    EXPECT_TRUE(stored(QStringLiteral("done")));
    EXPECT_TRUE(stored(QStringLiteral("done-file")));
    EXPECT_NE(held(QStringLiteral("done-file")), nullptr);
    EXPECT_TRUE(runtime_secrets.isEmpty());
}

// The runtimes were reset while the clear ran: the reply is false, but memory still follows what
// the database removed and hid; only the link history waits for a fresh control.
TEST_F(AgentTransferQueueCloudRowsTest, AStaleClearStillAppliesTheCloudRowsTheStoreRemovedAndHid)
{
    add_send(QStringLiteral("done"), QueueState::completed, QueueState::completed);
    add_send(QStringLiteral("revoking"), QueueState::cancelled, QueueState::cancelled,
             {{QStringLiteral("cloud_revoke_pending"), true}});
    send(QStringLiteral("transferQueue.clearCompleted"));
    ++control.generation;
    control.in_flight = false;
    EXPECT_FALSE(ok_of(answer()));
    EXPECT_FALSE(stored(QStringLiteral("done-file")));
    EXPECT_EQ(held(QStringLiteral("done-file")), nullptr);
    ASSERT_NE(held(QStringLiteral("revoking")), nullptr);
    EXPECT_TRUE(held(QStringLiteral("revoking"))->activity_cleared);
    EXPECT_TRUE(flag(stored(QStringLiteral("done")), "history_only"));
    ASSERT_NE(held(QStringLiteral("done")), nullptr);
    EXPECT_FALSE(flag(std::optional(*held(QStringLiteral("done"))), "history_only"));
    EXPECT_TRUE(runtime_released(QStringLiteral("cloud-queue-committed-clear"))
                    .contains(QStringLiteral("cloud-context:send:done:f1")));
}

} // namespace agent_transfer_queue_ipc_service_test
