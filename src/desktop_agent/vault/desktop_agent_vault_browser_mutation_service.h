#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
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
    };

    explicit AgentVaultBrowserMutationService(Dependencies dependencies);
    ~AgentVaultBrowserMutationService();
    AgentVaultBrowserMutationService(const AgentVaultBrowserMutationService &) = delete;
    AgentVaultBrowserMutationService &operator=(const AgentVaultBrowserMutationService &) = delete;

    // The requests this version serves; the router still refuses the other browser changes.
    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
