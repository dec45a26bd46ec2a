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

// Administers the Vault of the selected workspace: its deletion and restore, its branding
// logo and its settings. One admitted action at a time (`action_busy`, shared with the browser
// changes); the calls run on the blocking pool over copies and their outcome lands in the state.
class AgentVaultAdminService
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::AdminReferences runtime;
        // Restores the saved cookie when none is held; true when one is held afterwards.
        std::function<bool()> ensure_session_cookie;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_vault_workspace;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<void(AgentVaultState &)> reconcile_presentation_from_settings;
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_snapshot_response;
        // A stored logo address may be plain http on any host (development set-ups).
        bool allow_local_http = false;
    };

    explicit AgentVaultAdminService(Dependencies dependencies);
    ~AgentVaultAdminService();
    AgentVaultAdminService(const AgentVaultAdminService &) = delete;
    AgentVaultAdminService &operator=(const AgentVaultAdminService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
