#pragma once

#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class QThread;
class QTimer;

namespace vorlen::desktop::vault_sync {
class VaultSyncImmediateTrashRuntime;
}

namespace vorlen::desktop::agent_detail {

// The engine's "Delete now" resources: the processing timer, the job runtime and the roots and
// workspaces a job being prepared holds. Runtime thread only.
class AgentVaultSyncTrashService
{
public:
    explicit AgentVaultSyncTrashService(int immediate_trash_interval_ms);
    ~AgentVaultSyncTrashService();
    AgentVaultSyncTrashService(const AgentVaultSyncTrashService &) = delete;
    AgentVaultSyncTrashService &operator=(const AgentVaultSyncTrashService &) = delete;

    // Stops the timer, drops every job (waiting for a running one's worker) and every
    // reservation.
    void invalidate();
    void set_background_work_allowed(std::function<bool()> predicate);
    void move_runtime_objects_to_thread(QThread *thread);
    void stop_timer();

    [[nodiscard]] QTimer *timer() const { return timer_.get(); }
    [[nodiscard]] vault_sync::VaultSyncImmediateTrashRuntime *runtime() const { return runtime_.get(); }
    // The slot itself, so that the runtime's view can follow a replaced job runtime.
    [[nodiscard]] std::unique_ptr<vault_sync::VaultSyncImmediateTrashRuntime> *runtime_slot()
    {
        return &runtime_;
    }
    [[nodiscard]] QSet<QString> &reserved_root_ids() { return reserved_root_ids_; }
    [[nodiscard]] QSet<QString> &reserved_workspace_ids() { return reserved_workspace_ids_; }

private:
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<vault_sync::VaultSyncImmediateTrashRuntime> runtime_;
    QSet<QString> reserved_root_ids_;
    QSet<QString> reserved_workspace_ids_;
};

} // namespace vorlen::desktop::agent_detail
