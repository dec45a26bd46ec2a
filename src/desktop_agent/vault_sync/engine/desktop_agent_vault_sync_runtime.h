#pragma once

#include "desktop_agent/vault_sync/engine/trash/desktop_agent_vault_sync_trash_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_watcher_service.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QThread;
class QTimer;

namespace vorlen::desktop::vault_sync {
class VaultSyncImmediateTrashRuntime;
}

namespace vorlen::desktop::agent_detail {

// The engine's thread-bound resources: its timers, the busy flags that keep interactive
// operations apart, the counters that make late results stale, and the trash and watcher
// services. Runtime thread only; the one value shared with other threads is the atomic
// worker-context generation every pass compares.
class AgentVaultSyncRuntime
{
public:
    struct Configuration
    {
        // The poll timer and the bootstrap timer.
        int timer_interval_ms = 60000;
        int debounce_interval_ms = 1500;
        int immediate_trash_interval_ms = 250;
    };

    // Pointers into the runtime; valid as long as it lives.
    struct Resources
    {
        QTimer *poll_timer = nullptr;
        QTimer *bootstrap_timer = nullptr;
        QTimer *debounce_timer = nullptr;
        QTimer *immediate_trash_timer = nullptr;
        std::unique_ptr<vault_sync::VaultSyncImmediateTrashRuntime> *immediate_trash_runtime = nullptr;
        QSet<QString> *reserved_root_ids = nullptr;
        QSet<QString> *reserved_workspace_ids = nullptr;
        vault_sync::AgentVaultSyncWatcherService *watcher_owner = nullptr;
        const QSet<QString> *watched_paths = nullptr;
        std::uint64_t *run_sequence = nullptr;
        std::uint64_t *trash_refresh_generation = nullptr;
        std::uint64_t *trash_operation_generation = nullptr;
        bool *trash_operation_busy = nullptr;
        std::uint64_t *settings_generation = nullptr;
        bool *settings_busy = nullptr;
        bool *settings_refresh_pending = nullptr;
        std::shared_ptr<std::atomic<std::uint64_t>> worker_context_generation;
        std::uint64_t *control_generation = nullptr;
        bool *control_busy = nullptr;
        QSet<QThread *> *refresh_threads = nullptr;
        std::uint64_t *context_generation = nullptr;
    };

    // Tests hand the watcher their own clock and kernel calls; empty means the real ones.
    explicit AgentVaultSyncRuntime(
        Configuration configuration,
        std::shared_ptr<vault_sync::VaultSyncWatcherScheduler> watcher_scheduler = {},
        std::shared_ptr<vault_sync::VaultSyncInotifySystem> watcher_system = {});
    ~AgentVaultSyncRuntime();
    AgentVaultSyncRuntime(const AgentVaultSyncRuntime &) = delete;
    AgentVaultSyncRuntime &operator=(const AgentVaultSyncRuntime &) = delete;

    [[nodiscard]] Resources resources();
    [[nodiscard]] const Configuration &configuration() const { return configuration_; }

    void set_background_work_allowed(std::function<bool()> predicate);
    // Creates the watcher once; later calls keep the first one.
    void initialize_watcher(QObject *context, vault_sync::AgentVaultSyncWatcherService::Host host);
    void move_runtime_objects_to_thread(QThread *thread);

    // Makes everything in flight stale, clears the busy flags, stops the timers, drops "Delete
    // now" work and the watches. Joins nothing but a running "Delete now" worker.
    void invalidate_for_vault_clear();
    // Asks every Sync Trash refresh thread to stop; waits for none.
    void stop_refresh_threads();
    void shutdown_runtime();

    [[nodiscard]] AgentVaultSyncTrashService &trash_service() { return trash_; }
    [[nodiscard]] vault_sync::AgentVaultSyncWatcherService &watcher_service() { return watcher_; }

private:
    Configuration configuration_;
    std::unique_ptr<QTimer> poll_timer_;
    std::unique_ptr<QTimer> bootstrap_timer_;
    std::unique_ptr<QTimer> debounce_timer_;
    AgentVaultSyncTrashService trash_;
    vault_sync::AgentVaultSyncWatcherService watcher_;
    std::uint64_t run_sequence_ = 0;
    std::uint64_t trash_refresh_generation_ = 0;
    std::uint64_t trash_operation_generation_ = 0;
    bool trash_operation_busy_ = false;
    std::uint64_t settings_generation_ = 0;
    bool settings_busy_ = false;
    // A reload of the settings was skipped while a write ran; the next reload clears it.
    bool settings_refresh_pending_ = false;
    std::shared_ptr<std::atomic<std::uint64_t>> worker_context_generation_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t control_generation_ = 0;
    bool control_busy_ = false;
    QSet<QThread *> refresh_threads_;
    std::uint64_t context_generation_ = 0;
};

} // namespace vorlen::desktop::agent_detail
