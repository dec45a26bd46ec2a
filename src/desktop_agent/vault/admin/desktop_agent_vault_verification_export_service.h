#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentIpcRuntimeCommandService;
class AgentSessionWorkspaceContext;
class AgentVaultWorkspaceContextService;

// Answers the verification export requests. No file is eligible in this version, so every
// well-formed request is refused with the eligibility text and nothing is ever started.
// Runtime thread only; every request is answered before handle_ipc returns.
class AgentVaultVerificationExportService
{
public:
    struct Dependencies
    {
        AgentVaultState &state;
        std::uint64_t &worker_generation;
        std::uint64_t &mutation_generation;
        const AgentSessionWorkspaceContext &workspace_context;
        const AgentVaultWorkspaceContextService &workspace_context_service;
        AgentIpcRuntimeCommandService *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<QJsonObject()> broadcast_snapshot;
    };

    explicit AgentVaultVerificationExportService(Dependencies dependencies);
    ~AgentVaultVerificationExportService();
    AgentVaultVerificationExportService(const AgentVaultVerificationExportService &) = delete;
    AgentVaultVerificationExportService &operator=(const AgentVaultVerificationExportService &) = delete;

    [[nodiscard]] static const QList<QString> &ipc_methods();
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
