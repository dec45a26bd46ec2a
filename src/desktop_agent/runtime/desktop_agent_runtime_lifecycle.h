#pragma once

#include "desktop_agent/runtime/desktop_agent_runtime_context.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QCoreApplication>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop {
class SecureStoreMaintenanceQueue;
class SqliteDesktopStateStore;
}

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentSnapshotPublisher;
class AgentVaultRuntimeService;
class AgentVaultSyncEngineService;

// Takes the composed agent from constructed to exit: runtime thread, listen, event loop,
// stop and the return of the runtime objects to the main thread.
class AgentRuntimeLifecycle
{
public:
    struct Dependencies
    {
        QCoreApplication &application;
        AgentRuntimeContext &context;
        QString profile_id;
        QString endpoint;
        AgentMainLoopLag &main_loop_lag;
        AgentSnapshotPublisher &snapshot_publisher;
        const bool &state_store_ready;
        SqliteDesktopStateStore &state_store;
        AgentIpcBlockingWorkerPool &blocking_pool;
        SecureStoreMaintenanceQueue &secure_store_maintenance;
        int heartbeat_interval_ms = 250;
        int lag_warning_ms = 500;
        int first_snapshot_delay_ms = 1000;
        std::function<void()> stop_update_service;
        // The governor lives on the main thread; it is serviced while that thread waits.
        std::shared_ptr<vorlen::native::TransferResources> transfer_resources = {};
        std::function<bool()> start_memory_sampler = {};
        std::function<void()> stop_memory_sampler = {};
        // Moves the objects the runtime thread uses besides the command service (network
        // manager, session client, sign-in timers) to the given thread; called on the thread
        // they live on.
        std::function<void(QThread *)> move_runtime_objects = {};
        // Runs on the runtime thread when the application quits, before the pool stops.
        std::function<void()> stop_runtime_timers = {};
        // Runs on the runtime thread once the server listens, ahead of every request that
        // thread serves; never in an agent whose listen failed (its endpoint owned).
        std::function<void()> on_runtime_ready = {};
        // Runs on the main thread when the application quits, before the runtime thread is
        // joined: ends a request the runtime thread itself waits for.
        std::function<void()> abort_runtime_waits = {};
        // Says on standard error why the start ends the process.
        std::function<void(const QString &reason)> report_start_notice = {};
        // The relay queue's first pass, on the runtime thread once the server listens; the
        // start fails when it cannot run there.
        std::function<void()> schedule_relay_queue = {};
        // Clears the relay runtime on the runtime thread before its objects return to main.
        std::function<void()> clear_relay_state = {};
        // The heartbeat stops this long after the last publication or request.
        int heartbeat_idle_after_ms = 5000;
        // Its timers follow the runtime thread, its refresh thread and transfer lanes are
        // started and stopped here; none without it.
        AgentVaultRuntimeService *vault_runtime = nullptr;
        // Its timers and "Delete now" runtime follow the runtime thread; its watcher starts
        // there, and at quit its threads end and its runtime shuts down there.
        AgentVaultSyncEngineService *vault_sync_engine = nullptr;
        // The vault state reset, on the runtime thread at quit once the pool has stopped and
        // before Vault Sync's threads end, so nothing of a vault flow outlives the stop.
        std::function<void()> reset_vault_runtime = {};
    };

    explicit AgentRuntimeLifecycle(Dependencies dependencies);

    // The exit code; once, on the main thread, before its event loop runs.
    int run();

private:
    void stop_for_application_quit();
    bool return_runtime_to_main();
    bool join_runtime(std::function<void()> operation);
    void stop_memory_sampler();
    void start_vault_refresh_thread();
    // After the runtime thread ended: the lanes, then the refresh thread.
    void stop_vault_threads();
    void report_start_notice(const QString &reason) const;

    Dependencies d;
    QThread *main_thread_;
    bool runtime_started_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
};

} // namespace vorlen::desktop::agent_detail
