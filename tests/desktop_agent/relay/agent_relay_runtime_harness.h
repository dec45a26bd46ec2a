#pragma once

#include "desktop_agent/relay/desktop_agent_relay_service.h"
#include "desktop_agent/relay/desktop_agent_relay_service_p.h"
#include "desktop_client/relay/relay_transfer_clock.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <vector>

namespace vf::relay_test {

// A wall clock that only moves when a test moves it; its jitter is what the test sets.
class ManualRelayClock final : public vorlen::desktop::relay::RelayTransferClock
{
public:
    [[nodiscard]] qint64 steady_ms() const override { return steady.load(); }
    [[nodiscard]] qint64 wall_seconds() const override { return wall.load(); }
    [[nodiscard]] quint32 random_u32() override { return random.load(); }
    std::atomic<qint64> wall{1'700'000'000};
    std::atomic<qint64> steady{0};
    std::atomic<quint32> random{0};
};

// Moves nothing: tests drive the transfers' states through their reducers.
class InertRelayTransportBase : public vorlen::desktop::relay::RelayTransport
{
public:
    using Transfer = std::shared_ptr<vorlen::desktop::relay::RelayTransfer>;
    void start_send(const Transfer &, const vorlen::desktop::relay::StartRelaySendRequest &) override {}
    void start_receive(const Transfer &, const vorlen::desktop::relay::StartRelayReceiveRequest &) override {}
    void restore_send(const Transfer &, const vorlen::desktop::relay::StartRelaySendRequest &,
        const vorlen::desktop::relay::RelayResumeMetadata &) override
    {
    }
    void restore_receive(const Transfer &, const vorlen::desktop::relay::StartRelayReceiveRequest &,
        const vorlen::desktop::relay::RelayResumeMetadata &) override
    {
    }
    void fetch_download_metadata(const vorlen::desktop::relay::StartRelayDownloadMetadataRequest &,
        std::function<void(vorlen::desktop::relay::RelayDownloadMetadata)>) override
    {
    }
    void cancel(const QString &) override {}
    void pause(const QString &) override {}
    void resume(const QString &) override {}
    void update_session_cookie(const QString &) override {}
    [[nodiscard]] bool is_quiescent(const QString &) const override { return quiescent; }
    bool quiescent = true;
};
using InertRelayTransport = InertRelayTransportBase;

// One relay runtime over a real state database file, its notifications recorded.
struct RelayRuntimeHarness
{
    using Service = vorlen::desktop::agent_detail::AgentRelayRuntimeService;
    using Record = vorlen::desktop::DesktopTransferQueueRecord;

    // `database_path`, when given, is a state file that outlives this runtime (a restart).
    explicit RelayRuntimeHarness(Service::Dependencies dependencies = {}, const QString &database_path = {})
        : store(database_path.isEmpty() ? dir.filePath(QStringLiteral("state.sqlite3")) : database_path)
    {
        (void)store.open();
        session.state_store_path = store.database_path();
        session.state_store_open = true;
        dependencies.session_state = &session;
        dependencies.state_store = &store;
        dependencies.clock = clock;
        if (!dependencies.on_relay_queue_changed)
            dependencies.on_relay_queue_changed = [this](const Record &record) { changed.push_back(record); };
        if (!dependencies.on_relay_queue_removed)
            dependencies.on_relay_queue_removed = [this](const QString &id) { removed.append(id); };
        if (!dependencies.publish_snapshot)
            dependencies.publish_snapshot = [this] {
                ++published;
                return QJsonObject{{QStringLiteral("sequence"), published}};
            };
        service = std::make_unique<Service>(std::move(dependencies));
    }

    [[nodiscard]] Service::Impl &impl() const { return *service->impl(); }
    // Gives the direction's runtime a client over an inert transport.
    vorlen::desktop::relay::RelayClient &install_client(vorlen::desktop::DesktopTransferQueueDirection direction)
    {
        auto &runtime = impl().runtime_for(direction);
        runtime.transport = std::make_shared<InertRelayTransport>();
        runtime.client = std::make_unique<vorlen::desktop::relay::RelayClient>(
            runtime.transport, vorlen::desktop::relay::relay_transfer_retry_policy(), clock);
        return *runtime.client;
    }
    void forget_notifications()
    {
        changed.clear();
        removed.clear();
    }

    QTemporaryDir dir;
    vorlen::desktop::SqliteDesktopStateStore store;
    vorlen::desktop::agent_detail::AgentSessionState session;
    std::shared_ptr<ManualRelayClock> clock = std::make_shared<ManualRelayClock>();
    std::vector<Record> changed;
    QStringList removed;
    int published = 0;
    std::unique_ptr<Service> service;
};

} // namespace vf::relay_test
