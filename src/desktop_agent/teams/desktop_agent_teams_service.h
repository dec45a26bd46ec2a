#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include "desktop_client/teams/teams_client.h"
#include "desktop_client/vault/vault_client.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vorlen::desktop {
class DesktopSessionClient;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;

// The account's workspaces and the selected one, the selected team's members and Vault access,
// the team Vault key held for grants, and the one teams action that may run. Everything here
// runs on the runtime thread; REST calls, store access, unlocks and seals run as worker jobs on
// copies and come back as queued calls on the command service, applied only while the counters
// they started with are still current.
class AgentTeamsRuntimeService
{
public:
    struct Dependencies
    {
        const AgentSessionState *session_state = nullptr;
        DesktopSessionClient *session_client = nullptr;
        AgentIpcRuntimeCommandService *command_service = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<const teams::TeamWorkspace *()> selected_team_workspace;
        std::function<teams::TeamsClientConfig()> teams_config;
        std::function<teams::TeamsClientConfig(const teams::TeamWorkspace &)> teams_config_for_workspace;
        std::function<vault::VaultClientConfig(const teams::TeamWorkspace &)> vault_config_for_workspace;
        std::function<void(int)> schedule_auth_rejection_confirmation;
        std::function<QString(const QString &, const QString &)> fallback_error;
        std::function<QJsonObject()> publish_snapshot;
        std::function<void()> schedule_snapshot_broadcast;
        std::function<void()> invalidate_relay_product_context;
    };

    AgentTeamsRuntimeService();
    ~AgentTeamsRuntimeService();
    AgentTeamsRuntimeService(const AgentTeamsRuntimeService &) = delete;
    AgentTeamsRuntimeService &operator=(const AgentTeamsRuntimeService &) = delete;

    [[nodiscard]] static const QStringList &ipc_methods();

    [[nodiscard]] AgentTeamsState &state();
    // Empties everything and makes every job in flight stale; replies to nothing.
    void clear_state();
    void clear_vault_access_unlock();
    void clear_vault_access_state();
    void configure(Dependencies dependencies);
    // False before configure or when the workspace cannot be selected and saved.
    bool select_workspace(const QString &workspace_id);
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
