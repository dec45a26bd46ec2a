#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_client/vault/vault_client.h"
#include "desktop_client/vault/vault_workspace.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop {
class SecureStore;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;
class AgentSessionWorkspaceContext;
class AgentVaultTransferCoordinatorService;
class AgentVaultWorkspaceContextService;
struct AgentSessionState;
struct AgentVaultState;

// Turns the window's vault queue requests into durable transfers: checks on the runtime thread,
// files, keys and rows on the pool, then publishes to the coordinator and answers with the
// snapshot it broadcast just before.
class AgentVaultTransferAdmissionService
{
public:
    struct Dependencies
    {
        AgentVaultState &state;
        std::uint64_t &worker_generation;
        std::uint64_t &action_generation;
        AgentSessionState &state_store_status;
        const AgentSessionWorkspaceContext *session_workspace_context = nullptr;
        AgentIpcRuntimeCommandService &runtime_context;
        AgentIpcBlockingWorkerPool &worker_pool;
        int secure_store_timeout_ms = 3500;
        AgentVaultTransferCoordinatorService &coordinator;
        AgentVaultWorkspaceContextService &workspace_context;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> safe_error_text;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_snapshot_response;
        // A job's own secure store; empty: the platform store of the configured service.
        std::function<std::unique_ptr<SecureStore>(const QString &service, int timeout_ms)> make_secure_store;
        // A workspace's client configuration; empty: the session workspace context's.
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)> vault_config_for_workspace;
        // Called on the pool thread before each folder of a directory download is made; tests
        // change the tree there. Empty in the agent.
        std::function<void(const QString &absolute_path)> before_directory_download_folder;
    };

    explicit AgentVaultTransferAdmissionService(Dependencies dependencies);
    ~AgentVaultTransferAdmissionService();
    AgentVaultTransferAdmissionService(const AgentVaultTransferAdmissionService &) = delete;
    AgentVaultTransferAdmissionService &operator=(const AgentVaultTransferAdmissionService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
