#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"

#include "desktop_client/teams/teams_client.h"
#include "desktop_client/vault/vault_client.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;

// Vault Sync's side of a new vault: whatever it remembered for that workspace id starts over.
class AgentVaultProvisioningSyncBridge
{
public:
    virtual ~AgentVaultProvisioningSyncBridge() = default;
    virtual void reset_for_created_workspace(const QString &workspace_id, bool read_only) = 0;
};

// "vault.createVault": a personal, team or Vault Intake vault whose keys are all made here.
// A first personal vault also gets the user's key material, from the Vault password and the
// recovery phrase, held in memory only. The new vault ends selected, unlocked and browsed at
// its root, and the answer is that browse's. Runtime thread; the key work and the calls run
// on the blocking pool.
class AgentVaultProvisioningService
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::ProvisioningReferences runtime;
        // The session's side: restores a saved cookie when none is held; true when one is.
        std::function<bool()> ensure_session_cookie;
        // A copy of the team workspace of that id, or none.
        std::function<std::optional<teams::TeamWorkspace>(const QString &)> team_workspace_for_id;
        std::function<vault::VaultClientConfig()> vault_config;
        std::function<vault::VaultClientConfig(const teams::TeamWorkspace &)> vault_config_for_team;
        std::function<teams::TeamsClientConfig(const teams::TeamWorkspace &)> teams_config_for_team;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        // Null until Vault Sync exists: nothing to reset then.
        std::shared_ptr<AgentVaultProvisioningSyncBridge> sync_bridge;
        std::function<void(const vault::VaultWorkspace *)> apply_active_workspace;
        std::function<void(AgentVaultState &)> reconcile_presentation;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_response;
    };

    explicit AgentVaultProvisioningService(Dependencies dependencies);
    ~AgentVaultProvisioningService();
    AgentVaultProvisioningService(const AgentVaultProvisioningService &) = delete;
    AgentVaultProvisioningService &operator=(const AgentVaultProvisioningService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(QJsonObject request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
