/*
 * Saves one setting to the desktop state store for a request, under the request's mutex if it has
 * one and only while its generation number still matches, so a save that was overtaken reports
 * stale instead of writing its older value.
 */
#include "desktop_agent/vault/workspaces/desktop_agent_vault_worker_service.h"

#include "desktop_client/state/sqlite_desktop_state_store.h"

namespace vorlen::desktop::agent_detail {

AgentVaultWorkspaceSelectionPersistenceResult AgentVaultWorkerService::persist_workspace_selection(
    const AgentVaultWorkspaceSelectionPersistenceRequest &request)
{
    AgentVaultWorkspaceSelectionPersistenceResult result;
    if (!request.enabled || request.state_store_path.trimmed().isEmpty()
        || request.key.trimmed().isEmpty())
        return result;
    if (request.value.trimmed().isEmpty()) {
        result.ok = false;
        result.error = QStringLiteral("Vault workspace selection is unavailable.");
        return result;
    }
    std::unique_lock<std::mutex> lock;
    if (request.mutex)
        lock = std::unique_lock<std::mutex>(*request.mutex);
    // Checked after the lock is taken, so a save that waited for the mutex compares the generation
    // as it stands when its turn comes.
    if (request.generation && request.generation->load() != request.expected_generation) {
        result.stale = true;
        return result;
    }
    SqliteDesktopStateStore store(request.state_store_path);
    QString error;
    if (!store.open(&error) || !store.set_setting(request.key, request.value, &error)) {
        result.ok = false;
        result.error = error;
    }
    return result;
}

} // namespace vorlen::desktop::agent_detail
