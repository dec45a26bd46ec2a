#include "desktop_agent/relay/agent_relay_runtime_harness.h"

#include "desktop_client/teams/teams_types.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "support/scripted_relay_transport.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QSemaphore>

#include <mutex>

namespace agent_relay_runtime_service_test {

using namespace vorlen::desktop;
using namespace vorlen::desktop::agent_detail;
using vf::relay_test::RelayRuntimeHarness;
using Service = AgentRelayRuntimeService;

// Sets an environment variable for one scope; an empty optional unsets it.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char *name, std::optional<QByteArray> value) : name_(name)
    {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    ~ScopedEnvironment() { qunsetenv(name_); }

private:
    const char *name_;
};

DesktopTransferQueueRecord record(const QString &queue_id, const QString &transfer_id,
    DesktopTransferQueueDirection direction = DesktopTransferQueueDirection::send)
{
    DesktopTransferQueueRecord r;
    r.queue_id = queue_id;
    r.product = DesktopTransferQueueProduct::relay;
    r.direction = direction;
    r.transfer_id = transfer_id;
    return r;
}

TEST(AgentRelayRuntimeLifecycle, EnvironmentOverridesAreClampedAndJunkKeepsTheDefault)
{
    struct Case
    {
        std::optional<QByteArray> value;
        int ceiling;
        int lease_ms;
    };
    const Case cases[] = {
        {std::nullopt, 10, 300000},
        {QByteArray("5"), 10, 5},
        {QByteArray("100"), 64, 100},
        {QByteArray("junk"), 10, 300000},
        {QByteArray(" 12 "), 12, 12},
        {QByteArray("2000000"), 64, 900000},
        {QByteArray("50"), 50, 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>").toStdString());
        ScopedEnvironment ceiling("VF_RELAY_PROCESS_STREAM_SAFETY_CEILING", c.value);
        ScopedEnvironment lease("VF_DERO_ZARU_PENDING_LEASE_RENEWAL_INTERVAL_MS", c.value);
        const int expected_lease = c.lease_ms < 100 ? 100 : c.lease_ms;
        EXPECT_EQ(relay_process_stream_ceiling(10), c.ceiling);
        EXPECT_EQ(relay_lease_renewal_interval_ms(), expected_lease);
        RelayRuntimeHarness h;
        EXPECT_EQ(h.impl().process_stream_ceiling, c.ceiling);
        EXPECT_EQ(h.impl().lease_renewal_timer.interval(), expected_lease);
    }
    // Without an override the record's own value counts, clamped the same way.
    EXPECT_EQ(relay_process_stream_ceiling(3), 10);
    EXPECT_EQ(relay_process_stream_ceiling(80), 64);
    EXPECT_EQ(relay_process_stream_ceiling(20), 20);
}

TEST(AgentRelayRuntimeLifecycle, ConstructionFillsDefaultsAndRaisesTheBundleDeadline)
{
    Service::Dependencies dependencies;
    dependencies.bundle_lookup_timeout_ms = 0;
    RelayRuntimeHarness h(std::move(dependencies));
    Service::Impl &impl = h.impl();
    EXPECT_EQ(impl.bundle_lookup_timeout_ms, 1);
    EXPECT_NE(impl.transfer_resources, nullptr);
    EXPECT_EQ(impl.fallback_error(QStringLiteral("  said  "), QStringLiteral("fallback")),
        QStringLiteral("said"));
    EXPECT_EQ(impl.fallback_error(QStringLiteral("  "), QStringLiteral("fallback")),
        QStringLiteral("fallback"));
    EXPECT_TRUE(impl.relay_work_allowed());
    EXPECT_TRUE(impl.new_work_admission());
    EXPECT_EQ(impl.selected_team_workspace(), nullptr);
    EXPECT_EQ(impl.schedule_timer.interval(), 250);
    EXPECT_TRUE(impl.schedule_follow_up_timer.isSingleShot());
    EXPECT_EQ(impl.schedule_follow_up_timer.interval(), 5000);
    EXPECT_EQ(impl.cloud_activity_timer.timerType(), Qt::PreciseTimer);
    EXPECT_FALSE(impl.lease_renewal_timer.isActive()); // nothing runs before initialize
}

TEST(AgentRelayRuntimeLifecycle, InitializeTwiceConnectsEachTimerOnce)
{
    int passes = 0;
    Service::Dependencies dependencies;
    // The gate is the first thing a pass asks: counting it counts the passes.
    dependencies.relay_work_allowed = [&passes] {
        ++passes;
        return false;
    };
    RelayRuntimeHarness h(std::move(dependencies));
    h.service->initialize();
    h.service->initialize();
    EXPECT_TRUE(h.impl().lease_renewal_timer.isActive());

    h.impl().schedule_follow_up_timer.setInterval(0);
    h.impl().schedule_follow_up_timer.start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return passes > 0; }));
    EXPECT_EQ(passes, 1); // both connections would run in the same timeout
    h.impl().schedule_timer.setInterval(0);
    h.impl().schedule_timer.start();
    ASSERT_TRUE(vf::test_support::wait_until([&] { return passes > 1; }));
    EXPECT_EQ(passes, 2);
    // A gate that says no leaves the timer as it was.
    EXPECT_TRUE(h.impl().schedule_timer.isActive());
}

TEST(AgentRelayRuntimeLifecycle, ClearStateEmptiesTheSessionAndKeepsWhatOutlivesIt)
{
    RelayRuntimeHarness h;
    Service::Impl &impl = h.impl();
    h.service->initialize();
    ASSERT_TRUE(impl.upsert_relay_queue_record(record(QStringLiteral("relay:send:a"), QStringLiteral("t1")), false, false));
    impl.state.error = QStringLiteral("old error");
    impl.retired_transfer_ids.insert(QStringLiteral("t0"));
    impl.terminal_cleanup_done.insert(QStringLiteral("t0"));
    impl.released_dero_zaru_reservations.insert(QStringLiteral("r"));
    impl.restored_cancelled_records.push_back(record(QStringLiteral("relay:send:b"), {}));
    impl.bundle_child_runtimes.insert(QStringLiteral("c1"), {QStringLiteral("relay:send:a"), QStringLiteral("child")});
    impl.reconnect_waiters.insert(QStringLiteral("send:t1"), {});
    impl.reconnect_waiter_order.append(QStringLiteral("send:t1"));
    impl.schedule_timer.start();
    impl.schedule_follow_up_timer.start();
    const qint64 queue_generation = h.service->queue_generation();
    const qint64 context_generation = impl.product_context_generation;

    h.service->clear_state();

    EXPECT_TRUE(h.service->queue_records().empty());
    EXPECT_TRUE(impl.state.relay_send_order.isEmpty());
    EXPECT_TRUE(impl.state.relay_queue_ids_by_transfer.isEmpty());
    EXPECT_TRUE(impl.state.error.isEmpty());
    EXPECT_TRUE(impl.retired_transfer_ids.isEmpty());
    EXPECT_TRUE(impl.terminal_cleanup_done.isEmpty());
    EXPECT_TRUE(impl.released_dero_zaru_reservations.isEmpty());
    EXPECT_TRUE(impl.restored_cancelled_records.empty());
    EXPECT_EQ(h.service->queue_generation(), queue_generation + 1);
    EXPECT_EQ(impl.product_context_generation, context_generation + 1);
    EXPECT_FALSE(impl.schedule_timer.isActive());
    EXPECT_FALSE(impl.schedule_follow_up_timer.isActive());
    EXPECT_TRUE(impl.lease_renewal_timer.isActive());
    EXPECT_EQ(impl.bundle_child_runtimes.size(), 1);
    EXPECT_EQ(impl.reconnect_waiter_order, QList<QString>{QStringLiteral("send:t1")});
    EXPECT_TRUE(impl.initialized);
}

TEST(AgentRelayRuntimeLifecycle, RemovedSecretsDropTheirBundlePresentationsFirst)
{
    QList<std::pair<QList<QString>, QString>> forwarded;
    std::vector<int> presentations_seen;
    Service::Impl *impl_seen = nullptr;
    Service::Dependencies dependencies;
    dependencies.clean_up_secrets = [&](QList<QString> references, const QString &reason) {
        presentations_seen.push_back(int(impl_seen->bundle_presentations.size()));
        forwarded.append({references, reason});
    };
    RelayRuntimeHarness h(std::move(dependencies));
    Service::Impl &impl = h.impl();
    impl_seen = &impl;
    for (const auto &[queue_id, secret] : {std::pair{"relay:send:a", "secret-a"},
             std::pair{"relay:send:b", "secret-b"}, std::pair{"relay:send:c", ""}}) {
        DesktopTransferQueueRecord r = record(QString::fromLatin1(queue_id), {});
        r.secret_ref = QString::fromLatin1(secret);
        ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));
        impl.bundle_presentations.insert(r.queue_id, {});
    }

    // References compare case-sensitively, and a blank one names no record.
    impl.clean_up_secrets({QStringLiteral("SECRET-B"), QString()}, QStringLiteral("why"));
    EXPECT_EQ(impl.bundle_presentations.size(), 3);
    impl.clean_up_secrets({QStringLiteral("secret-a"), QStringLiteral("other")}, QStringLiteral("done"));
    EXPECT_EQ(impl.bundle_presentations.keys().size(), 2);
    EXPECT_FALSE(impl.bundle_presentations.contains(QStringLiteral("relay:send:a")));
    ASSERT_EQ(forwarded.size(), 2);
    EXPECT_EQ(forwarded.back().first, (QList<QString>{QStringLiteral("secret-a"), QStringLiteral("other")}));
    EXPECT_EQ(forwarded.back().second, QStringLiteral("done"));
    EXPECT_EQ(presentations_seen, (std::vector<int>{3, 2})); // removed before the hand-over

    h.service->clear_state();
    EXPECT_TRUE(impl.bundle_presentations.isEmpty());
}

TEST(AgentRelayRuntimeLifecycle, TeardownWhileTimersAreDueIsClean)
{
    int passes = 0;
    QObject context;
    {
        Service::Dependencies dependencies;
        dependencies.timer_context = &context;
        dependencies.relay_work_allowed = [&passes] {
            ++passes;
            return true;
        };
        RelayRuntimeHarness h(std::move(dependencies));
        h.service->initialize();
        h.impl().schedule_timer.setInterval(0);
        h.impl().schedule_timer.start();
        ASSERT_TRUE(vf::test_support::wait_until([&] { return passes > 0; }));
        h.impl().schedule_follow_up_timer.setInterval(0);
        h.impl().schedule_follow_up_timer.start();
    }
    const int before = passes;
    QCoreApplication::processEvents();
    EXPECT_EQ(passes, before);
}

TEST(AgentRelayRuntimeLifecycle, TeardownWhileLanesWaitForTheRuntimeAndTimersFireIsClean)
{
    for (int round = 0; round < 10; ++round) {
        vorlen::test::ScriptedRelayTransportFactory scripted;
        QSemaphore asking;
        std::mutex mutex;
        QList<bool> answers;
        // Every lane asks the runtime to commit as soon as its transfer starts; the runtime's
        // thread never gets to answer before the runtime is gone.
        scripted.set_on_call([&](vorlen::test::ScriptedRelayTransport &inner, const QString &operation) {
            if (operation != QLatin1String("start_send"))
                return;
            asking.release();
            const bool answer = inner.config().commit_resume_metadata(
                inner.transfer()->id(), relay::RelayResumeMetadata());
            const std::lock_guard lock(mutex);
            answers.append(answer);
        });
        std::vector<std::shared_ptr<relay::RelayTransfer>> transfers;
        {
            RelayRuntimeHarness h;
            Service::Impl &impl = h.impl();
            impl.inner_transport_factory = scripted.factory();
            relay::RelayClientConfig config = impl.relay_config_for_send();
            config.relay_http_base_url = QUrl(QStringLiteral("https://relay.example.test"));
            ASSERT_TRUE(impl.ensure_relay_runtime(impl.send_runtime, config));
            h.service->initialize();
            impl.schedule_timer.setInterval(0);
            impl.schedule_timer.start();
            impl.schedule_follow_up_timer.setInterval(0);
            impl.schedule_follow_up_timer.start();
            for (int i = 0; i < 3; ++i) {
                relay::StartRelaySendRequest request;
                relay::RelayFileSnapshot file;
                file.local_path = QStringLiteral("/data/%1.bin").arg(i);
                file.size = 10;
                request.files.append(file);
                transfers.push_back(impl.send_runtime.client->start_send(request));
            }
            ASSERT_TRUE(asking.tryAcquire(3, 30000));
        }
        // The closed bridge answered every lane false; the transfers were cancelled.
        const std::lock_guard lock(mutex);
        EXPECT_EQ(answers, (QList<bool>{false, false, false}));
        for (const auto &transfer : transfers)
            EXPECT_EQ(transfer->snapshot().state, relay::RelayTransferState::cancelled);
        QCoreApplication::processEvents();
    }
}

TEST(AgentRelayRuntimeLifecycle, ProductContextRefreshNeedsAWorkspaceId)
{
    teams::TeamWorkspace workspace;
    workspace.workspace_id = QStringLiteral("   ");
    const teams::TeamWorkspace *selected = &workspace;
    Service::Dependencies dependencies;
    dependencies.selected_team_workspace = [&selected] { return selected; };
    RelayRuntimeHarness h(std::move(dependencies));
    Service::Impl &impl = h.impl();
    impl.state.product_context.ready = true;
    const qint64 generation = impl.product_context_generation;

    h.service->refresh_product_context(); // a blank team id keeps the loaded limits
    EXPECT_TRUE(impl.state.product_context.ready);
    EXPECT_EQ(impl.product_context_generation, generation);

    workspace.private_workspace = true; // the personal workspace is "private"
    h.service->refresh_product_context();
    EXPECT_FALSE(impl.state.product_context.ready);
    EXPECT_EQ(impl.product_context_generation, generation + 1);

    selected = nullptr;
    impl.state.product_context.ready = true;
    h.service->invalidate_product_context();
    EXPECT_FALSE(impl.state.product_context.ready);
    EXPECT_EQ(impl.product_context_generation, generation + 2);
}

TEST(AgentRelayRuntimeFacade, MethodsAndUnknownCommands)
{
    const QList<QString> expected = {QStringLiteral("relay.beginSend"),
        QStringLiteral("relay.beginReceive"), QStringLiteral("relay.beginBundleReceive"),
        QStringLiteral("relay.retryBundleChild"), QStringLiteral("relay.fetchDownloadMetadata"),
        QStringLiteral("relay.refreshProductContext"), QStringLiteral("cloudLinks.list"),
        QStringLiteral("cloudLinks.forget")};
    EXPECT_EQ(Service::ipc_methods(), expected);
    EXPECT_EQ(Service::ipc_methods(), expected);

    RelayRuntimeHarness h;
    QJsonObject answer;
    h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("r-1")},
                              {QStringLiteral("method"), QStringLiteral("relay.explode")}},
        [&answer](QJsonObject response) { answer = std::move(response); });
    EXPECT_EQ(h.service->state().error, QStringLiteral("Unknown Zazuv command."));
    EXPECT_EQ(h.published, 1);
    EXPECT_EQ(answer.value(QStringLiteral("id")).toString(), QStringLiteral("r-1"));
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    EXPECT_FALSE(result.value(QStringLiteral("ok")).toBool(true));
    EXPECT_EQ(result.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("sequence")).toInt(), 1);
}

TEST(AgentRelayRuntimeFacade, ResponseBuilderIsUsedWhenGiven)
{
    Service::Dependencies dependencies;
    dependencies.snapshot_response_builder = [](const QString &id, bool ok, const QJsonObject &) {
        return QJsonObject{{QStringLiteral("built"), id}, {QStringLiteral("ok"), ok}};
    };
    RelayRuntimeHarness h(std::move(dependencies));
    QJsonObject answer;
    h.service->handle_ipc(QJsonObject{{QStringLiteral("id"), QStringLiteral("r-2")},
                              {QStringLiteral("method"), QStringLiteral("nothing")}},
        [&answer](QJsonObject response) { answer = std::move(response); });
    EXPECT_EQ(answer, (QJsonObject{{QStringLiteral("built"), QStringLiteral("r-2")}, {QStringLiteral("ok"), false}}));
}

TEST(AgentRelayRuntimeFacade, LookupsByTransferAndRequestId)
{
    RelayRuntimeHarness h;
    Service::Impl &impl = h.impl();
    DesktopTransferQueueRecord a = record(QStringLiteral("relay:send:a"), QStringLiteral("shared"));
    a.resume_id = QStringLiteral("a");
    DesktopTransferQueueRecord b = record(QStringLiteral("relay:receive:b"), QStringLiteral("shared"),
        DesktopTransferQueueDirection::receive);
    b.resume_id = QStringLiteral("b");
    // A cloud-backed record keeps its own queue id beside its resume id.
    DesktopTransferQueueRecord c = record(QStringLiteral("q-c"), QStringLiteral("only-c"));
    c.resume_id = QStringLiteral("srv-c");
    c.payload_json = QStringLiteral("{\"transport_mode\":\"cloud_backed\"}");
    for (const auto &r : {a, b, c})
        ASSERT_TRUE(impl.upsert_relay_queue_record(r, false, false));

    struct Case
    {
        const char *transfer_id;
        const char *queue_id;
    };
    for (const Case &k : {Case{"shared", ""}, Case{"  only-c ", "q-c"}, Case{"q-c", "q-c"},
             Case{"", ""}, Case{"unknown", ""}}) {
        SCOPED_TRACE(k.transfer_id);
        EXPECT_EQ(h.service->queue_id_for_transfer(QString::fromUtf8(k.transfer_id)),
            QString::fromUtf8(k.queue_id));
    }

    struct RequestCase
    {
        const char *request;
        const char *queue_id;
    };
    for (const RequestCase &k : {RequestCase{" q-c ", "q-c"}, RequestCase{"relay:send:srv-c", "q-c"},
             RequestCase{"RELAY:send:srv-c", ""}, RequestCase{"relay:send:nobody", ""},
             RequestCase{"relay:", ""}, RequestCase{"relay:receive:b", "relay:receive:b"}}) {
        SCOPED_TRACE(k.request);
        EXPECT_EQ(impl.relay_queue_id_for_request(QString::fromUtf8(k.request)),
            QString::fromUtf8(k.queue_id));
    }
    EXPECT_EQ(h.service->queue_record_for_request(QStringLiteral("relay:send:srv-c"))->queue_id,
        QStringLiteral("q-c"));
    EXPECT_FALSE(h.service->queue_record_for_request(QStringLiteral("nothing")));
    // No record, or a record whose runtime is not built yet: nothing holds the transfer.
    EXPECT_TRUE(h.service->queue_transfer_quiescent(QStringLiteral("nothing")));
    EXPECT_TRUE(h.service->queue_transfer_quiescent(QStringLiteral("q-c")));

    h.service->set_queue_error(QStringLiteral("text"));
    EXPECT_EQ(h.service->state().error, QStringLiteral("text"));
}

} // namespace agent_relay_runtime_service_test
