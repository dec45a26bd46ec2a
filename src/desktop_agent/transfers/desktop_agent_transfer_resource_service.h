#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace vorlen::native {
class TransferResources;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

// Serves "transfers.resources.setLimits" (validate, save on the worker pool, apply on the
// runtime thread, answer with a fresh snapshot) and "transfers.resources.memoryObservation".
class AgentTransferResourceService
{
public:
    struct Dependencies
    {
        // May be empty: observation is then unavailable and set-limits reports busy.
        std::shared_ptr<vorlen::native::TransferResources> governor;
        QString state_database_path;
        bool state_store_available = false;
        // A runtime-thread object; finished saves post their continuation to it.
        QObject *runtime_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        // Publishes a snapshot at once and returns it.
        std::function<QJsonObject()> broadcast_snapshot;
    };

    explicit AgentTransferResourceService(Dependencies dependencies);
    // A save still running afterwards finds the service gone and answers nothing.
    ~AgentTransferResourceService();
    AgentTransferResourceService(const AgentTransferResourceService &) = delete;
    AgentTransferResourceService &operator=(const AgentTransferResourceService &) = delete;

    static const QStringList &ipc_methods();
    // Runtime thread only; replies once, now or later, unless the agent stops first.
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
