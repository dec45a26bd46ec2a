#pragma once

#include "desktop_agent/vault_sync/vault_sync_worker.h"

#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace vorlen::desktop::agent_detail {

// What the reconcile service asks of the engine that owns it: the folder watcher, the local
// folder check, trash and settings refreshes, the busy flags, and the engine's queueing,
// condition and entitlement work. Called on the runtime thread only.
class AgentVaultSyncReconcileHost
{
public:
    virtual ~AgentVaultSyncReconcileHost() = default;

    virtual void reset_watcher(const QString &reason) = 0;
    virtual void rebuild_watcher() = 0;
    virtual void begin_reconcile_watcher(const DesktopVaultSyncRoot &root) = 0;
    // With `apply` and a non-empty list the listed directories are watched; otherwise the
    // watcher is rebuilt.
    virtual void restore_watcher_after_reconcile(const DesktopVaultSyncRoot &root,
        const QString &local_path, const QStringList &directories, bool apply)
        = 0;
    // On success the root's local path is made absolute.
    [[nodiscard]] virtual bool validate_local_folder(DesktopVaultSyncRoot *root, QString *error)
        = 0;
    // Pauses and saves the root, cancels a running pass, stops both timers; always false.
    virtual bool pause_root_for_error(DesktopVaultSyncRoot root, const QString &error) = 0;
    virtual void clear_trash_snapshot() = 0;
    virtual void refresh_trash_for_root(const DesktopVaultSyncRoot &root, bool pass_ok, bool notify)
        = 0;
    virtual void refresh_settings_from_store() = 0;
    // A pass has been handled: setting writes that waited for it may start.
    virtual void reconcile_finished() = 0;
    [[nodiscard]] virtual bool interactive_operation_busy() const = 0;
    [[nodiscard]] virtual bool immediate_trash_affects_root(const QString &sync_root_id) const = 0;

    // Loads the workspace's entitlements off the runtime thread; a load already running for
    // the workspace makes this a no-op. Its end reaches `entitlements_load_finished`.
    virtual void start_entitlements_load(const vault::VaultWorkspace &workspace) = 0;
    // Turns a pass's planned transfers into durable queue records. The counts may be null.
    [[nodiscard]] virtual bool queue_worker_result(const vault_sync::VaultSyncWorkerResult &result,
        int *uploads_queued, int *downloads_queued, int *skipped, int *deferred, QString *error)
        = 0;
    virtual bool save_conditions_and_resolve_stale(
        const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncCondition> &conditions)
        = 0;
    // The number of transfer records a reset after "Invalid parent folder" removed.
    virtual int prune_invalid_parent_failures(const QString &sync_root_id, bool replan) = 0;
    // The root's watcher cannot be trusted to see every change, so idle polling is faster.
    [[nodiscard]] virtual bool root_watch_degraded(const QString &sync_root_id) const = 0;
};

} // namespace vorlen::desktop::agent_detail
