#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;

// The running workspace-list refresh, shared by its reply, its queued work and its activation.
struct AgentVaultWorkspaceRefreshOperation
{
    std::uint64_t worker_generation = 0;
    std::uint64_t selection_generation = 0;
    bool completed = false;
    std::shared_ptr<std::function<void(bool)>> finish;
    std::shared_ptr<std::function<void()>> run;
};

// Answers the workspace-level vault requests: the composite refresh, the list and its
// selection, folder browsing and the side lists. Every request reads and changes the shared
// vault state on the runtime thread, does its network and disk work on the blocking pool and
// answers with a snapshot response whose `ok` is the outcome.
class AgentVaultWorkspaceService final : public AgentVaultWorkspaceActivationWorkspaceObserver
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::WorkspaceReferences runtime;
        const AgentSessionState *session_state = nullptr;
        std::function<QString()> session_cookie;
        std::function<QString()> active_global_account_guid;
        std::function<vault::VaultClientConfig()> vault_config;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)>
            vault_config_for_vault_workspace;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<void(const vault::VaultWorkspace *)> apply_active_workspace;
        std::function<void()> schedule_active_workspace_open; // may be empty
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<void(AgentVaultState &)> reconcile_vault_presentation_from_settings;
        std::function<void(AgentVaultState &)> reconcile_vault_presentation_from_selected_workspace;
        std::function<void(std::function<void(bool)>)> schedule_active_workspace_open_then; // may be empty
        std::function<void()> restore_immediate_trash_jobs; // may be empty
        std::function<QJsonObject()> broadcast_snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_snapshot_response;
        // Addresses the service hands us are kept only when they pass the URL rule.
        bool allow_local_http = false;
    };

    explicit AgentVaultWorkspaceService(Dependencies dependencies);
    ~AgentVaultWorkspaceService() override;
    AgentVaultWorkspaceService(const AgentVaultWorkspaceService &) = delete;
    AgentVaultWorkspaceService &operator=(const AgentVaultWorkspaceService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(QJsonObject request, AgentIpcReply reply);

    void refresh_workspaces_for_bootstrap(std::function<void(bool)> done) override;
    void refresh_active_workspace_after_activation() override;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

// The stand-in of a vault service that a later version brings: every method is refused.
[[nodiscard]] AgentIpcHandler agent_vault_feature_unavailable_handler();

} // namespace vorlen::desktop::agent_detail
