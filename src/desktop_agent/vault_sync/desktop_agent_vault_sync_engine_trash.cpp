// The Sync Trash side of the engine while the Sync Trash is not built: its figures stay zero,
// its requests are refused with one sentence, and no "Delete now" job ever binds a root.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

#include <QJsonArray>

namespace vorlen::desktop::agent_detail {

namespace {

QString sync_trash_unavailable_text()
{
    return QStringLiteral("Sync Trash is not available in this version yet.");
}

} // namespace

void AgentVaultSyncEngineService::Impl::clear_trash_snapshot()
{
    AgentVaultSyncState &sync = sync_state();
    sync.trash_bytes = 0;
    sync.trash_files = 0;
    sync.trash_batches = 0;
    sync.trash_oldest_created_at = 0;
    sync.trash_batch_list = QJsonArray();
    sync.trash_error.clear();
}

void AgentVaultSyncEngineService::Impl::refresh_trash_for_root(const DesktopVaultSyncRoot &root,
                                                               bool pass_ok, bool notify)
{
    (void)root;
    (void)pass_ok;
    (void)notify;
    clear_trash_snapshot();
    schedule_broadcast();
}

bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_root(const QString &sync_root_id) const
{
    (void)sync_root_id;
    return false;
}

bool AgentVaultSyncEngineService::Impl::immediate_trash_affects_workspace(const QString &workspace_id) const
{
    (void)workspace_id;
    return false;
}

void AgentVaultSyncEngineService::Impl::refresh_trash_interactive(Completion completion)
{
    sync_state().trash_error = sync_trash_unavailable_text();
    if (completion)
        completion(false);
}

void AgentVaultSyncEngineService::Impl::mutate_trash_interactive(InteractiveTrashMutation mutation,
                                                                 Completion completion)
{
    (void)mutation;
    sync_state().trash_error = sync_trash_unavailable_text();
    if (completion)
        completion(false);
}

void AgentVaultSyncEngineService::Impl::restore_immediate_trash_jobs() {}

void AgentVaultSyncEngineService::Impl::process_immediate_trash() {}

} // namespace vorlen::desktop::agent_detail
