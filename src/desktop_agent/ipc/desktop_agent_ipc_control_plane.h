#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vorlen::desktop::agent_detail {

class AgentIpcSnapshotStore;

// Who answers: the facts of agent.hello.
struct AgentIpcHelloIdentity
{
    QString profile_id;
    QString endpoint;
    QString version;
    std::int64_t version_code = 0;
    QString executable_path;
    QString executable_sha256;
    std::int64_t pid = 0;
};

// The eleven keys of the agent.hello result.
QJsonObject make_agent_hello_result(const AgentIpcHelloIdentity &identity, std::int64_t uptime_ms);

struct AgentIpcControlPlaneConfiguration
{
    AgentIpcHelloIdentity identity;
    QElapsedTimer uptime;
    std::shared_ptr<AgentIpcSnapshotStore> snapshot_store;
    QSet<QString> methods;
    // Names of these families go to the runtime path even when unknown.
    QStringList method_families = agent_ipc_method_families();
};

// Answers on the server's control thread what needs no runtime thread: the handshake, the
// cached snapshot reads, the shutdown request, and unknown methods. Everything else known
// is left to the runtime path.
class AgentIpcControlPlane
{
public:
    using ControlHandler = std::function<std::optional<QJsonObject>(const QJsonObject &request)>;

    explicit AgentIpcControlPlane(AgentIpcControlPlaneConfiguration configuration);

    // Shares the immutable state, so the handler may outlive this object.
    ControlHandler control_handler() const;
    // Called on the main thread once a response has been written to its connection; quits
    // the event loop after the agent.shutdownForUpdate reply.
    static void on_response_written(const QString &method);

private:
    struct State;
    std::shared_ptr<const State> state_;
};

} // namespace vorlen::desktop::agent_detail
