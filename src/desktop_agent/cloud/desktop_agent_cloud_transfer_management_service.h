#pragma once

// The window's management of saved cloud transfers: options, the list, one transfer, rename,
// revocation and expiry. Checked on the runtime thread, one blocking call on the worker pool,
// answered on the runtime thread with an allow-listed view of the service's records.

#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>

namespace vorlen::desktop {
class DesktopEndpointResolver;
class DesktopSessionClient;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;
struct AgentSessionState;

// What a revoke's answer says of the transfer, for the agent's own send of it.
enum class AgentCloudRevokeOutcome {
    revoked, // the service ended it (answered 2xx, or 404: already gone)
    sign_in_required, // the service refused the session (401): the revocation waits for a sign-in
};

class AgentCloudTransferManagementService
{
public:
    struct Dependencies
    {
        const AgentSessionState *session_state = nullptr;
        DesktopEndpointResolver *endpoint_resolver = nullptr;
        DesktopSessionClient *session_client = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        // Lives on the runtime thread; results reach it by queued calls.
        QObject *result_context = nullptr;
        std::function<std::function<void(const QString &)>()> cookie_rotation_handler_factory;
        std::function<std::function<bool()>()> cookie_rotation_guard_factory;
        // On the runtime thread, before the reply of a current revoke the outcome above speaks
        // of; may be empty.
        std::function<void(const QString &transfer_id, AgentCloudRevokeOutcome)> revoke_outcome;
    };

    explicit AgentCloudTransferManagementService(Dependencies dependencies);
    ~AgentCloudTransferManagementService();
    AgentCloudTransferManagementService(const AgentCloudTransferManagementService &) = delete;
    AgentCloudTransferManagementService &operator=(const AgentCloudTransferManagementService &) = delete;

    [[nodiscard]] static const QStringList &ipc_methods();
    // Replies once, now or later on the runtime thread.
    void handle_ipc(const QJsonObject &request, std::function<void(QJsonObject)> reply);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
