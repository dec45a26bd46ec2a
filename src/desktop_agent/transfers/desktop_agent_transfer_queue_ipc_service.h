#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
class AgentRelayRuntimeService;
class AgentVaultTransferCoordinatorService;
struct AgentSessionState;
struct AgentVaultState;

// Shared with the composition, which bumps the generation and clears the flag whenever it
// resets the relay runtime: a control job in flight then completes as stale.
struct AgentTransferQueueControlState
{
    quint64 generation = 0;
    bool in_flight = false;
};

// Pause, resume, cancel and the clears of the transfer queue: planned on the runtime thread,
// written by one job on the worker pool, then applied to the relay runtime from what the job
// committed. One control at a time; every answer is a relay snapshot response.
class AgentTransferQueueIpcService
{
public:
    struct Dependencies
    {
        AgentTransferQueueControlState *control_state = nullptr;
        const AgentSessionState *session_state = nullptr;
        // Runtime-thread object the completions run on.
        QObject *context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        AgentRelayRuntimeService *relay_runtime = nullptr;
        // The vault half: its queue and resume records, its worker generation and coordinator.
        AgentVaultState *vault_state = nullptr;
        const std::uint64_t *vault_generation = nullptr;
        AgentVaultTransferCoordinatorService *vault_coordinator = nullptr;
        std::function<void()> schedule_vault_transfers;
        // Unbound while no Vault Sync engine exists.
        std::function<void(const QString &)> schedule_vault_sync_replan;
        bool secure_store_available = false;
        // Both ignore empty lists.
        std::function<void(QStringList, const QString &)> release_secure_refs;
        std::function<void(QStringList, const QString &)> release_files;
        // Broadcasts a fresh snapshot and returns it.
        std::function<QJsonObject()> snapshot;
        std::function<QJsonObject(const QString &, bool, const QJsonObject &)> make_response;
        std::function<QString(const QString &, const QString &)> fallback_error;
        // Wall seconds of the rows' update and completion times; the system clock when empty.
        std::function<qint64()> now_seconds;
    };

    struct Impl;

    explicit AgentTransferQueueIpcService(Dependencies dependencies);
    // A job still running afterwards keeps what it needs and answers through its context.
    ~AgentTransferQueueIpcService();
    AgentTransferQueueIpcService(const AgentTransferQueueIpcService &) = delete;
    AgentTransferQueueIpcService &operator=(const AgentTransferQueueIpcService &) = delete;

    [[nodiscard]] static QList<QString> ipc_methods();
    // Runtime thread only; replies at most once, now or from the job's completion.
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);
    // The coordinator is built after this service; until then vault rows plan nothing.
    void set_vault_coordinator(AgentVaultTransferCoordinatorService *coordinator,
                               std::function<void()> schedule_vault_transfers);
    // Routes every method of `ipc_methods` to this service.
    void register_with(AgentIpcFeatureRouter &router);

private:
    std::shared_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
