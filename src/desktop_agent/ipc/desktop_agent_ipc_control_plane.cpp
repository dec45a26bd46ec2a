/*
 * Answers the agent's basic requests without the runtime, from a fixed configuration and the last
 * published snapshot. The handler from control_handler returns a reply, or nothing when the
 * request must go on to the runtime path. Shutdown takes two steps: the handler accepts it, and
 * on_response_written ends the application once the reply is out.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_control_plane.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QCoreApplication>

namespace vorlen::desktop::agent_detail {

// Shared as const between the control plane and its handlers, so nothing here changes after
// construction.
struct AgentIpcControlPlane::State
{
    AgentIpcControlPlaneConfiguration configuration;

    std::optional<QJsonObject> answer(const QJsonObject &request) const;
};

QJsonObject make_agent_hello_result(const AgentIpcHelloIdentity &identity, std::int64_t uptime_ms)
{
    return QJsonObject{
        {QStringLiteral("ready"), true},
        {QStringLiteral("agent"), QStringLiteral("vorlenfile-agent")},
        {QStringLiteral("protocol"), 1},
        {QStringLiteral("profile_id"), identity.profile_id},
        {QStringLiteral("endpoint"), identity.endpoint},
        {QStringLiteral("version"), identity.version},
        {QStringLiteral("version_code"), static_cast<qint64>(identity.version_code)},
        {QStringLiteral("executable_path"), identity.executable_path},
        {QStringLiteral("executable_sha256"), identity.executable_sha256},
        {QStringLiteral("pid"), static_cast<qint64>(identity.pid)},
        {QStringLiteral("uptime_ms"), static_cast<qint64>(uptime_ms)},
    };
}

// An empty optional is not an error: it leaves the request to the runtime path. An error reply is
// given only for a method that nobody has registered.
std::optional<QJsonObject> AgentIpcControlPlane::State::answer(const QJsonObject &request) const
{
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    if (method == QLatin1String("agent.hello")) {
        return ipc::make_success_response(
            id, make_agent_hello_result(configuration.identity, configuration.uptime.elapsed()));
    }
    if (method == QLatin1String("agent.status") || method == QLatin1String("agent.snapshot")
        || method == QLatin1String("agent.subscribe")) {
        // Nothing published yet: the runtime path builds one.
        const auto cached = configuration.snapshot_store ? configuration.snapshot_store->load()
                                                         : nullptr;
        if (!cached)
            return std::nullopt;
        // The status is the bare snapshot. The other two methods wrap it with its sequence number,
        // taken from the same cached object so that the two match.
        if (method == QLatin1String("agent.status"))
            return ipc::make_success_response(id, cached->snapshot);
        return ipc::make_success_response(
            id, QJsonObject{{QStringLiteral("sequence"), static_cast<qint64>(cached->sequence)},
                            {QStringLiteral("snapshot"), cached->snapshot}});
    }
    // Only accepts the request. Quitting here could end the process before the caller has its
    // answer.
    if (method == QLatin1String("agent.shutdownForUpdate")) {
        VF_LOG_INFO("desktop_agent shutdown_for_update accepted_by_ipc_thread");
        return ipc::make_success_response(
            id, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("accepted"), true}});
    }
    // A method known by name or by family belongs to the runtime. This test must stay ahead of the
    // error, or those methods would be reported as unknown.
    if (configuration.methods.contains(method)
        || agent_ipc_method_in_family(method, configuration.method_families))
        return std::nullopt;
    return ipc::make_error_response(id, QStringLiteral("method_not_found"),
                                    QStringLiteral("Unknown agent method"), false);
}

AgentIpcControlPlane::AgentIpcControlPlane(AgentIpcControlPlaneConfiguration configuration)
    : state_(std::make_shared<const State>(State{std::move(configuration)}))
{
}

AgentIpcControlPlane::ControlHandler AgentIpcControlPlane::control_handler() const
{
    // The handler owns a share of the state and not a pointer to this object, so it stays valid
    // after the control plane is destroyed.
    return [state = state_](const QJsonObject &request) { return state->answer(request); };
}

// To be called with the method of a reply that has already been written; methods other than the
// shutdown are ignored.
void AgentIpcControlPlane::on_response_written(const QString &method)
{
    if (method != QLatin1String("agent.shutdownForUpdate"))
        return;
    VF_LOG_INFO("desktop_agent shutdown_for_update response_written");
    // May be called from any thread; the event loop then ends and run returns.
    QCoreApplication::quit();
}

} // namespace vorlen::desktop::agent_detail
