#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/desktop_agent_vault_immediate_delete_bridge.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_client/vault/vault_client.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;
struct AgentSessionState;
class AgentVaultWorkspaceContextService;

// Changes the contents of the open vault: one admitted change at a time (`action_busy`), its
// network and key work on the blocking pool over copies, and a successful change answered by
// the browse of the open folder. The service keeps nothing between requests.
class AgentVaultBrowserMutationService
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::ActionReferences runtime;
        AgentVaultWorkspaceContextService *workspace_context_service = nullptr;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_vault_workspace;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_snapshot_response;
        // Read by "Delete now", which must still be signed in to the same account when it ends.
        const AgentSessionState *session_state = nullptr;
        std::function<QString()> active_global_account_guid;
        // Vault Sync's side of a "Delete now" and of a restore; may be empty.
        std::shared_ptr<AgentVaultImmediateDeleteBridge> immediate_delete_bridge;
        // Asks Vault Sync to re-plan the workspace after a move; may be empty.
        std::function<void(const vault::VaultWorkspace &)> schedule_sync_replan;
        // Reloads what the window shows after a "Delete now"; when empty, the open folder is
        // browsed again and that answer dropped.
        std::function<void()> schedule_presentation_refresh;
        // A share link's base address may be plain http on any host (development set-ups).
        bool allow_local_http = false;
    };

    explicit AgentVaultBrowserMutationService(Dependencies dependencies);
    ~AgentVaultBrowserMutationService();
    AgentVaultBrowserMutationService(const AgentVaultBrowserMutationService &) = delete;
    AgentVaultBrowserMutationService &operator=(const AgentVaultBrowserMutationService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
