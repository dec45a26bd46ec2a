#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_control_plane.h"
#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentIpcRuntimeCommandService;

// The eight methods both update gates let through.
[[nodiscard]] bool hard_update_gate_allows_method(const QString &method);
QJsonObject make_hard_update_gate_error_response(const QString &id);
// An empty predicate admits.
bool new_work_admission_allowed(const std::function<bool()> &predicate);

// The runtime-thread end of the request pipeline: update gates, the teams-busy
// short-circuit, the feature router, then the core commands.
class AgentRuntimeCoreIpcService
{
public:
    // The update and teams operations are empty while their services do not exist; the
    // commands then report refusal through "ok": false.
    struct UpdateOperations
    {
        std::function<bool(bool user_initiated)> check;
        std::function<bool()> download;
        std::function<bool()> install;
        std::function<bool()> dismiss;
    };
    struct TeamsOperations
    {
        std::function<bool(const QString &workspace_id)> select_workspace;
        std::function<void()> clear_vault_access_unlock;
    };

    struct Dependencies
    {
        AgentIpcEventBroadcaster broadcaster;
        AgentIpcRuntimeCommandService &command_service;
        const AgentIpcFeatureRouter &router;
        AgentSnapshotPublisher &publisher;
        AgentUpdatesState &updates;
        UpdateOperations update_operations;
        const AgentSessionState &session;
        AgentAuthState &auth;
        const AgentTeamsState &teams;
        TeamsOperations teams_operations;
        std::int64_t &sequence;
        AgentIpcHelloIdentity identity;
        std::int32_t slow_request_ms = 5000;
        const QElapsedTimer &uptime;
        std::function<void()> auth_flow_cancel;
        std::shared_ptr<std::atomic<std::int32_t>> priority_depth;
    };

    explicit AgentRuntimeCoreIpcService(Dependencies dependencies);
    ~AgentRuntimeCoreIpcService();
    AgentRuntimeCoreIpcService(const AgentRuntimeCoreIpcService &) = delete;
    AgentRuntimeCoreIpcService &operator=(const AgentRuntimeCoreIpcService &) = delete;

    // Installs the handler on the command service once.
    void install();

    // Calls `respond` exactly once, now or (through a feature handler) later.
    void handle(const QJsonObject &request, AgentIpcReply respond);
    QJsonObject execute_core_command(const QJsonObject &request);

private:
    Dependencies d;
    bool installed_ = false;
};

} // namespace vorlen::desktop::agent_detail
