#pragma once

#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault/workspaces/desktop_agent_vault_workspace_activation_service.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::vault {
struct VaultClientConfig;
struct VaultWorkspace;
} // namespace vorlen::desktop::vault

namespace vorlen::desktop::agent_detail {

class AgentVaultWorkspaceContextService;

// Fetches the workspace list's metadata, the selected vault's overview and the shown listing
// again in the background after something may have changed them. Requests coalesce on one
// timer; results apply on the runtime thread only while they are still current.
class AgentVaultPresentationRefreshService final : public AgentVaultWorkspaceActivationPresentationObserver
{
public:
    struct Dependencies
    {
        AgentVaultRuntimeService::PresentationRefreshReferences runtime;
        QObject *runtime_context = nullptr;
        AgentVaultWorkspaceContextService *workspace_context = nullptr;
        // The agent's monotonic clock in milliseconds.
        std::function<qint64()> monotonic_ms;
        int gate_retry_delay_ms = 25;
        int refresh_delay_ms = 1250;
        int sync_refresh_spacing_ms = 10000;
        int workspace_metadata_retry_delay_ms = 10000;
        std::function<bool()> background_work_allowed;
        std::function<vault::VaultClientConfig()> account_client_config;
        std::function<vault::VaultClientConfig(const vault::VaultWorkspace &)> workspace_client_config;
        std::function<bool(int)> confirm_auth_rejected;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<void()> schedule_snapshot_broadcast;
        // The full workspace refresh, which opens the open workspace anew when its record changed.
        std::function<void()> refresh_workspaces;
    };

    explicit AgentVaultPresentationRefreshService(Dependencies dependencies);
    ~AgentVaultPresentationRefreshService() override;
    AgentVaultPresentationRefreshService(const AgentVaultPresentationRefreshService &) = delete;
    AgentVaultPresentationRefreshService &operator=(const AgentVaultPresentationRefreshService &) = delete;

    void initialize();
    // True: refresh the selected workspace's overview and listing; false: only re-arm for
    // what is still owed.
    void schedule(bool for_selected_workspace);
    void stop();
    void clear_active_workspace_refresh() override;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
