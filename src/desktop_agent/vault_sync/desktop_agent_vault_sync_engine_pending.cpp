// Placeholders that keep the agent linking while the rest of the engine is written; each
// group goes when the file that defines it arrives.
#include "desktop_agent/vault_sync/desktop_agent_vault_sync_engine_service_p.h"

namespace vorlen::desktop::agent_detail {


// ---- desktop_agent_vault_sync_engine_watcher.cpp (h101-ipc) --------------------------------

vault_sync::AgentVaultSyncWatcherService::Host AgentVaultSyncEngineService::Impl::watcher_host()
{
    return {};
}
void AgentVaultSyncEngineService::Impl::reset_watcher(const QString &) {}
void AgentVaultSyncEngineService::Impl::rebuild_watcher() {}
void AgentVaultSyncEngineService::Impl::restore_watcher_after_reconcile(const DesktopVaultSyncRoot &,
                                                                        const QString &,
                                                                        const QStringList &, bool)
{
}
void AgentVaultSyncEngineService::Impl::install_root_watcher(const DesktopVaultSyncRoot &, const QString &) {}
void AgentVaultSyncEngineService::Impl::schedule_from_watcher(const QString &) {}
bool AgentVaultSyncEngineService::Impl::root_watch_degraded(const QString &) const
{
    return false;
}

} // namespace vorlen::desktop::agent_detail
