// The engine's side of the folder watcher: which root is watched, when the watcher is reset,
// rebuilt or given a pass's folders, and whether a root's watches can be trusted.
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service_p.h"
#include "desktop_agent/vault_sync/engine/reconcile/desktop_agent_vault_sync_reconcile_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"

namespace vorlen::desktop::agent_detail {

namespace {

using vault_sync::AgentVaultSyncWatcherService;
using vault_sync::VaultSyncWatcherOwner;

// install_root_watcher compares its reason with this exact text to recognise the start of a pass.
// The string therefore steers behaviour as well as logging, and a caller that starts a pass must
// use the same wording.
const QString kReconcileStart = QStringLiteral("reconcile-start-root-only");

// Log lines carry this short fingerprint in place of the folder's path, which is enough to see
// whether two roots differ.
QString watcher_root_fp(const QString &canonical_path)
{
    return diagnostic_fingerprint(canonical_path, 12);
}

// Watched at all: loaded, enabled, not paused, and the vault unlocked.
bool root_eligible(const AgentVaultState &vault)
{
    // A true result also guarantees that the root is present; rebuild_watcher and may_apply
    // dereference it on that strength.
    const std::optional<DesktopVaultSyncRoot> &root = vault.sync.root;
    return root && root->enabled && !root->paused && vault.unlocked;
}

// A pass over a different root does not count as busy. The ids are compared as they stand, without
// trimming.
bool root_busy(const AgentVaultSyncState &sync, const QString &sync_root_id)
{
    return sync.pass_running && sync.pass_root_id == sync_root_id;
}

} // namespace

// Builds the callbacks through which the watcher asks about the engine and drives it. Each reads
// the state at the moment of the call, so answers follow a root or workspace change. Once the
// engine is gone, questions answer false or an empty string and actions do nothing.
AgentVaultSyncWatcherService::Host AgentVaultSyncEngineService::Impl::watcher_host()
{
    // Every question holds this object weakly: the watcher may outlive a torn-down engine.
    const std::weak_ptr<Impl> weak = weak_self;
    AgentVaultSyncWatcherService::Host host;
    // The ids come from the watcher and may be older than the state. They must still name the
    // loaded root and the selected workspace, and no pass over that root may be running.
    host.may_apply = [weak](const QString &sync_root_id, const QString &workspace_id) {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self)
            return false;
        const AgentVaultState &vault = self->vault_state();
        return root_eligible(vault) && vault.sync.root->sync_root_id == sync_root_id
               && vault.selected_workspace_id == workspace_id
               && !root_busy(vault.sync, sync_root_id);
    };
    host.current_local_root = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        return self && self->sync_state().root ? self->sync_state().root->local_path : QString();
    };
    // Also false during an interactive operation, even for an eligible root.
    // interactive_operation_ended is how the watcher learns that the operation is over.
    host.may_schedule = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        return self && root_eligible(self->vault_state()) && !self->interactive_operation_busy();
    };
    host.schedule_debounced_run = [weak]() {
        if (const std::shared_ptr<Impl> self = weak.lock())
            self->schedule_debounced_run();
    };
    host.schedule_replan = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        if (self && self->sync_state().root)
            self->schedule_replan(self->sync_state().root->sync_root_id);
    };
    // True comes from the reconcile service accepting the request. Without that service or a
    // loaded root the answer is false, and nothing has been requested.
    host.pass_again_if_running = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        return self && self->reconcile && self->sync_state().root
               && self->reconcile->request_pass_after_running(self->sync_state().root->sync_root_id);
    };
    host.rebuild = [weak]() {
        if (const std::shared_ptr<Impl> self = weak.lock())
            self->rebuild_watcher();
    };
    host.current_sync_root_id = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        return self && self->sync_state().root ? self->sync_state().root->sync_root_id : QString();
    };
    host.watches_refused = [weak](const QString &sync_root_id) {
        const std::shared_ptr<Impl> self = weak.lock();
        if (self && self->reconcile)
            self->note_root_degraded(sync_root_id);
    };
    host.change_waiting = [weak]() {
        const std::shared_ptr<Impl> self = weak.lock();
        if (self && self->reconcile && self->sync_state().root)
            self->reconcile->note_change_waiting(self->sync_state().root->sync_root_id);
    };
    return host;
}

void AgentVaultSyncEngineService::Impl::reset_watcher(const QString &reason)
{
    runtime->watcher_service().reset(reason);
}

// Must be reached on every way out of an interactive operation. The Sync Trash code calls it both
// when an outcome returns and when its job could not be queued.
void AgentVaultSyncEngineService::Impl::interactive_operation_ended()
{
    runtime->watcher_service().interactive_operation_ended();
}

void AgentVaultSyncEngineService::Impl::install_root_watcher(const DesktopVaultSyncRoot &root,
                                                             const QString &reason)
{
    AgentVaultSyncWatcherService &watcher = runtime->watcher_service();
    // A pass starts here: what the watcher lost before it is the pass's to find. The folders
    // the last pass installed stay watched, or a change in one made after this pass's scan
    // would wait for the poll.
    const bool pass_start = reason == kReconcileStart;
    if (pass_start)
        watcher.note_pass_started();
    // Passing pass_start on is what keeps the last pass's folders watched. Any other reason, such
    // as a rebuild, passes false.
    watcher.install_root(root.sync_root_id, root.local_path, reason, pass_start);
}

void AgentVaultSyncEngineService::Impl::end_reconcile_watcher(const QString &sync_root_id,
                                                              const QStringList &directories)
{
    // The pass may have ended after its root was unloaded or replaced. Its folder list is then
    // dropped, so it does not end up on another root's watcher.
    const std::optional<DesktopVaultSyncRoot> &current = sync_state().root;
    if (current && current->sync_root_id == sync_root_id.trimmed())
        runtime->watcher_service().end_pass(directories);
}

void AgentVaultSyncEngineService::Impl::rebuild_watcher()
{
    if (!root_eligible(vault_state())) {
        reset_watcher(QStringLiteral("rebuild-ineligible"));
        return;
    }
    // Validation works on a copy because it may rewrite the folder. If it fails, the root in the
    // state has not been altered by it.
    DesktopVaultSyncRoot root = *sync_state().root;
    QString error;
    if (!validate_local_folder(&root, &error)) {
        // The root is paused with the reason and no watch is installed.
        pause_root_for_error(root, error);
        return;
    }
    // The folder as validation wrote it (absolute) is the one watched and shown.
    sync_state().root = root;
    install_root_watcher(root, QStringLiteral("rebuild-root-only"));
}

// Called when a pass is over, to choose between leaving the watcher alone, resetting it,
// rebuilding it on the root folder, and installing the folders the pass found. The state is looked
// at afresh because it may have changed while the pass ran.
void AgentVaultSyncEngineService::Impl::restore_watcher_after_reconcile(const DesktopVaultSyncRoot &root,
                                                                        const QString &local_path,
                                                                        const QStringList &directories,
                                                                        bool apply)
{
    const AgentVaultState &vault = vault_state();
    const std::optional<DesktopVaultSyncRoot> &current = vault.sync.root;
    // A pass of another workspace's root leaves this workspace's watcher alone.
    if (root.workspace_id != vault.selected_workspace_id || !current
        || current->sync_root_id != root.sync_root_id)
        return;
    // The root may have been paused or disabled, or the vault locked, while the pass ran. Watches
    // are then removed, not renewed.
    if (!root_eligible(vault)) {
        reset_watcher(QStringLiteral("reconcile-finished-ineligible"));
        return;
    }
    // Both paths go through the same canonical form, so the comparison is not made on raw
    // spelling. An empty result counts as a changed folder, and the pass's directories are then
    // discarded in favour of a rebuild.
    const QString reconciled = VaultSyncWatcherOwner::canonicalLocalRootPath(local_path);
    const QString now_current = VaultSyncWatcherOwner::canonicalLocalRootPath(current->local_path);
    if (reconciled.isEmpty() || reconciled != now_current) {
        VF_LOG_WARNING("desktop_agent vault_sync watcher_restore_root_changed sync_root_fp={} "
                       "reconciled_root_fp={} current_root_fp={}",
            diagnostic_fingerprint(current->sync_root_id), watcher_root_fp(reconciled),
            watcher_root_fp(now_current));
        rebuild_watcher();
        return;
    }
    // Without permission to apply, or with an empty folder list, control falls through to the
    // rebuild, which installs the root folder.
    if (apply && !directories.isEmpty()) {
        // The watcher service skips, rebuilds or starts the batched install itself.
        runtime->watcher_service().apply(current->sync_root_id, current->workspace_id, local_path,
                                         directories);
        return;
    }
    rebuild_watcher();
}

void AgentVaultSyncEngineService::Impl::schedule_from_watcher(const QString &path)
{
    runtime->watcher_service().handle_change(path);
}

// The loaded root is judged by its live watcher, any other by the file system under its stored
// folder.
bool AgentVaultSyncEngineService::Impl::root_watch_degraded(const QString &sync_root_id) const
{
    const std::optional<DesktopVaultSyncRoot> &current = sync_state().root;
    if (current && current->sync_root_id == sync_root_id.trimmed())
        return runtime->watcher_service().root_degraded(current->local_path);
    // Another workspace's root has no watcher here; only its file system can mark it.
    if (!dependencies.state_store || !state_store_open())
        return false;
    const std::optional<DesktopVaultSyncRoot> stored =
        dependencies.state_store->vault_sync_root(sync_root_id.trimmed());
    // A root missing from the store answers false, the same as a closed store, so false can also
    // mean that nothing is known about it.
    return stored
           && AgentVaultSyncWatcherService::file_system_misses_remote_changes(stored->local_path);
}

} // namespace vorlen::desktop::agent_detail
