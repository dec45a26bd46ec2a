#pragma once

#include "desktop_agent/vault_sync/pass/vault_sync_worker.h"
#include "desktop_client/state/desktop_vault_sync_condition.h"
#include "desktop_client/state/desktop_vault_sync_root.h"
#include "desktop_client/vault/vault_workspace.h"
#include "native_client/workspace_product_policy.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vorlen::desktop::vault_sync {
struct VaultSyncWorkerResult;
}

namespace vorlen::desktop::agent_detail {

// What the pass scheduler asks of the engine that owns it: the watcher, the local folder
// checks, the settings, the busy rule, and the queueing, condition and plan-context work the
// engine does for a pass's result. The engine's private object implements it; runtime thread
// only.
class AgentVaultSyncReconcileHost
{
public:
    virtual ~AgentVaultSyncReconcileHost() = default;

    virtual void reset_watcher(const QString &reason) = 0;
    virtual void rebuild_watcher() = 0;
    virtual void begin_reconcile_watcher(const DesktopVaultSyncRoot &root) = 0;
    // A pass's result has arrived and the pass still counts as running: the folder changes the
    // watcher has queued meanwhile are taken now, and the folders the pass found that were not
    // watched are looked at, each change asking for one more pass.
    virtual void end_reconcile_watcher(const QString &sync_root_id, const QStringList &directories)
    {
        (void)sync_root_id;
        (void)directories;
    }
    virtual void restore_watcher_after_reconcile(const DesktopVaultSyncRoot &root,
        const QString &local_path, const QStringList &directories, bool apply)
        = 0;
    virtual bool validate_local_folder(DesktopVaultSyncRoot *root, QString *error) = 0;
    // Always false.
    virtual bool pause_root_for_error(DesktopVaultSyncRoot root, const QString &error) = 0;
    virtual void clear_trash_snapshot() = 0;
    // Measures the root's Sync Trash on a thread of its own; prunes when `allow_prune` and
    // the hourly spacing allow, reloading the settings first when asked.
    virtual void refresh_trash_for_root(const DesktopVaultSyncRoot &root, bool allow_prune,
        bool reload_settings)
        = 0;
    virtual void refresh_settings_from_store() = 0;
    virtual void reconcile_finished() = 0;
    [[nodiscard]] virtual bool interactive_operation_busy() const = 0;
    [[nodiscard]] virtual bool immediate_trash_affects_root(const QString &sync_root_id) const = 0;

    // The workspace's plan loads off the runtime thread, one load per workspace at a time.
    virtual void start_entitlements_load(const vault::VaultWorkspace &workspace) = 0;
    // The pass's planned transfers as durable queue records; every pointer may be null.
    virtual bool queue_worker_result(const vault_sync::VaultSyncWorkerResult &result,
        int *uploads_queued, int *downloads_queued, int *skipped, int *deferred, QString *error)
        = 0;
    virtual bool save_conditions_and_resolve_stale(
        const DesktopVaultSyncRoot &root, const std::vector<DesktopVaultSyncCondition> &conditions)
        = 0;
    // Before every pass: drops the transfers an "Invalid parent folder" left; the number removed.
    virtual int prune_invalid_parent_failures(const QString &sync_root_id, bool replan) = 0;
    // A pause, cancel, disable or change of folder of the root is being saved: the result of a
    // pass that ends meanwhile is handled as a cancelled one, so nothing it planned outlives
    // the control.
    [[nodiscard]] virtual bool control_stops_root(const QString &sync_root_id) const
    {
        (void)sync_root_id;
        return false;
    }
    // Polled less sparingly: the root's watches failed, overflowed or cannot see every change.
    [[nodiscard]] virtual bool root_watch_degraded(const QString &sync_root_id) const = 0;
    // The receipts of the root's uploads that completed since its last pass, handed over once.
    virtual vault_sync::VaultSyncUploadReceipts take_upload_receipts(const QString &sync_root_id)
    {
        (void)sync_root_id;
        return {};
    }
};

} // namespace vorlen::desktop::agent_detail
