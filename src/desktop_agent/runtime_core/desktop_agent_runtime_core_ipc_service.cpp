#include "desktop_agent/runtime_core/desktop_agent_runtime_core_ipc_service.h"

#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

const QSet<QString> &teams_mutation_methods()
{
    static const QSet<QString> methods{
        QStringLiteral("teams.leaveTeam"),        QStringLiteral("teams.createTeam"),
        QStringLiteral("teams.deleteTeam"),       QStringLiteral("teams.inviteMember"),
        QStringLiteral("teams.removeMember"),     QStringLiteral("teams.saveVaultAccess"),
        QStringLiteral("teams.saveTeamSettings"), QStringLiteral("teams.updateMemberRole"),
        QStringLiteral("teams.unlockVaultAccess"), QStringLiteral("teams.removeVaultAccess"),
    };
    return methods;
}

// Times one core command; the request id goes out only as a fingerprint.
class IpcRequestLogScope
{
public:
    IpcRequestLogScope(QString method, QString id,
                       const std::shared_ptr<std::atomic<std::int32_t>> &priority_depth,
                       std::int32_t slow_ms)
        : method_(std::move(method))
        , id_(std::move(id))
        , priority_depth_(priority_depth.get())
        , slow_ms_(slow_ms)
    {
        timer_.start();
    }

    ~IpcRequestLogScope()
    {
        const qint64 elapsed = timer_.elapsed();
        const QString request_fp = diagnostic_fingerprint(id_, 12);
        if (elapsed < slow_ms_) {
            VF_LOG_DEBUG("desktop_agent ipc_request method={} request_fp={} elapsed_ms={}",
                         method_, request_fp, elapsed);
            return;
        }
        VF_LOG_WARNING(
            "desktop_agent ipc_request_slow method={} request_fp={} elapsed_ms={} priority_depth={}",
            method_, request_fp, elapsed, priority_depth_ ? priority_depth_->load() : 0);
    }

    IpcRequestLogScope(const IpcRequestLogScope &) = delete;
    IpcRequestLogScope &operator=(const IpcRequestLogScope &) = delete;

private:
    QString method_;
    QString id_;
    const std::atomic<std::int32_t> *priority_depth_;
    std::int32_t slow_ms_;
    QElapsedTimer timer_;
};

bool run_or_refuse(const std::function<bool()> &operation)
{
    return operation ? operation() : false;
}

} // namespace

bool hard_update_gate_allows_method(const QString &method)
{
    static const QSet<QString> allowed{
        QStringLiteral("agent.hello"),     QStringLiteral("agent.status"),
        QStringLiteral("agent.snapshot"),  QStringLiteral("agent.subscribe"),
        QStringLiteral("agent.shutdownForUpdate"), QStringLiteral("updates.check"),
        QStringLiteral("updates.download"), QStringLiteral("updates.install"),
    };
    return allowed.contains(method);
}

QJsonObject make_hard_update_gate_error_response(const QString &id)
{
    return ipc::make_error_response(
        id, QStringLiteral("client_update_required"),
        QStringLiteral("A required VorlenFile update must be installed before continuing."), false);
}

bool new_work_admission_allowed(const std::function<bool()> &predicate)
{
    return predicate ? predicate() : true;
}

AgentRuntimeCoreIpcService::AgentRuntimeCoreIpcService(Dependencies dependencies)
    : d(std::move(dependencies))
{
}

AgentRuntimeCoreIpcService::~AgentRuntimeCoreIpcService()
{
    // A request arriving during teardown must find no handler rather than this object.
    if (installed_)
        d.command_service.set_handler({});
}

void AgentRuntimeCoreIpcService::install()
{
    if (installed_)
        return;
    installed_ = true;
    d.command_service.set_handler(
        [this](const QJsonObject &request, AgentIpcReply reply) { handle(request, std::move(reply)); });
}

void AgentRuntimeCoreIpcService::handle(const QJsonObject &request, AgentIpcReply respond)
{
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    if (d.updates.hard_gate_active && !hard_update_gate_allows_method(method)) {
        respond(make_hard_update_gate_error_response(id));
        return;
    }
    if (d.updates.installing && !hard_update_gate_allows_method(method)) {
        respond(ipc::make_error_response(id, QStringLiteral("update_in_progress"),
                                         QStringLiteral("VorlenFile is installing an update."),
                                         true));
        return;
    }
    if (d.teams.action_busy && teams_mutation_methods().contains(method)) {
        respond(make_agent_teams_snapshot_response(id, false, d.publisher.broadcast_snapshot()));
        return;
    }
    if (d.router.dispatch(request, respond))
        return;
    respond(execute_core_command(request));
}

QJsonObject AgentRuntimeCoreIpcService::execute_core_command(const QJsonObject &request)
{
    const QString method = ipc::request_method(request);
    const QString id = ipc::request_id(request);
    const QJsonObject params = ipc::request_params(request);
    IpcRequestLogScope scope(method, id, d.priority_depth, d.slow_request_ms);

    if (method == QLatin1String("agent.hello"))
        return ipc::make_success_response(id, make_agent_hello_result(d.identity, d.uptime.elapsed()));
    if (method == QLatin1String("agent.status"))
        return ipc::make_success_response(id, d.publisher.snapshot_for_sequence(d.sequence));
    if (method == QLatin1String("agent.snapshot")) {
        const std::int64_t sequence = d.sequence;
        return ipc::make_success_response(
            id, QJsonObject{{QStringLiteral("sequence"), static_cast<qint64>(sequence)},
                            {QStringLiteral("snapshot"), d.publisher.snapshot_for_sequence(sequence)}});
    }
    if (method == QLatin1String("agent.subscribe")) {
        const std::int64_t sequence = d.publisher.next_sequence();
        const QJsonObject snapshot = d.publisher.snapshot_for_sequence(sequence);
        // The reply leaves first; the event with the same sequence follows on a later turn.
        QTimer::singleShot(0, &d.command_service, [broadcaster = d.broadcaster, sequence, snapshot] {
            if (broadcaster)
                broadcaster(QStringLiteral("agent.snapshotChanged"), sequence, snapshot);
        });
        return ipc::make_success_response(
            id, QJsonObject{{QStringLiteral("sequence"), static_cast<qint64>(sequence)},
                            {QStringLiteral("snapshot"), snapshot}});
    }
    if (method == QLatin1String("updates.check")) {
        const QJsonValue user_initiated = params.value(QStringLiteral("user_initiated"));
        const bool initiated = user_initiated.isBool() ? user_initiated.toBool() : true;
        const bool ok = d.update_operations.check ? d.update_operations.check(initiated) : false;
        return make_agent_updates_snapshot_response(id, ok, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("updates.download")) {
        const bool ok = run_or_refuse(d.update_operations.download);
        return make_agent_updates_snapshot_response(id, ok, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("updates.install")) {
        const bool ok = run_or_refuse(d.update_operations.install);
        return make_agent_updates_snapshot_response(id, ok, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("updates.dismiss")) {
        const bool ok = run_or_refuse(d.update_operations.dismiss);
        return make_agent_updates_snapshot_response(id, ok, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("agent.shutdownForUpdate")) {
        VF_LOG_INFO("desktop_agent shutdown_for_update requested");
        d.updates.error.clear();
        d.updates.status_text = QStringLiteral("Installer started");
        return make_agent_updates_snapshot_response(id, true, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("auth.cancel")) {
        if (d.auth_flow_cancel)
            d.auth_flow_cancel();
        const bool signed_in = d.session.signed_in;
        d.auth.state = signed_in ? QStringLiteral("signed_in") : QStringLiteral("signed_out");
        d.auth.status_text = signed_in ? QStringLiteral("Signed in") : QStringLiteral("Signed out");
        d.auth.error.clear();
        return make_agent_auth_snapshot_response(id, true, d.publisher.broadcast_snapshot());
    }
    if (agent_ipc_async_dispatch_only_methods().contains(method)) {
        return ipc::make_error_response(
            id, QStringLiteral("async_dispatch_required"),
            QStringLiteral("This command must be dispatched through the asynchronous command handler."),
            true);
    }
    if (method == QLatin1String("teams.selectWorkspace")) {
        const QString workspace_id = params.value(QStringLiteral("workspace_id")).toString();
        const bool ok = d.teams_operations.select_workspace
                            ? d.teams_operations.select_workspace(workspace_id)
                            : false;
        return make_agent_teams_snapshot_response(id, ok, d.publisher.broadcast_snapshot());
    }
    if (method == QLatin1String("teams.clearVaultAccessUnlock")) {
        if (d.teams_operations.clear_vault_access_unlock)
            d.teams_operations.clear_vault_access_unlock();
        return make_agent_teams_snapshot_response(id, true, d.publisher.broadcast_snapshot());
    }
    return ipc::make_error_response(id, QStringLiteral("method_not_found"),
                                    QStringLiteral("Unknown agent method"), false);
}

} // namespace vorlen::desktop::agent_detail
