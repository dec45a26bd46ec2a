/*
 * Turns the request signals of a LocalRpcServer into a count of outstanding admissions, log lines
 * about timing, and a wake-up when the count returns to zero. install() wires the signals;
 * request_started() raises the count and request_admission_released() lowers it, so the two must
 * come in pairs for the drain to fire at the right moment. The dispatch, stage and handler
 * reactions only log. The count and the stopping flag must both be set in the dependencies, since
 * they are used without a null check.
 */
#include "desktop_agent/ipc/desktop_agent_ipc_priority_gate.h"

#include "core/desktop_diagnostics.h"
#include "desktop_ipc/desktop_ipc_server.h"

namespace vorlen::desktop::agent_detail {

AgentIpcPriorityGate::AgentIpcPriorityGate(Dependencies dependencies)
    : d(std::move(dependencies))
{
}

// The lambdas capture `this`, while their connections hang on the server or on d.context, which
// may outlive the gate, so they have to be cut here.
AgentIpcPriorityGate::~AgentIpcPriorityGate()
{
    for (const QMetaObject::Connection &connection : connections_)
        QObject::disconnect(connection);
}

void AgentIpcPriorityGate::install(ipc::LocalRpcServer &server)
{
    if (installed_)
        return;
    installed_ = true;
    using Server = ipc::LocalRpcServer;
    // No connection type is given, so Qt runs this one in the thread of d.context: posted when the
    // signal comes from another thread, called directly otherwise.
    connections_ << QObject::connect(&server, &Server::connected_client_count_changed, d.context,
                                     [this](int) { connected_client_count_changed(); });
    // Direct, so the count has already risen when the emit returns; a queued call would leave the
    // old value visible for a while.
    connections_ << QObject::connect(&server, &Server::request_started, &server,
                                     [this](const QString &, const QString &) { request_started(); },
                                     Qt::DirectConnection);
    connections_ << QObject::connect(
        &server, &Server::request_dispatched, &server,
        [this](const QString &method, const QString &id, qint64 wait_us, int pending) {
            request_dispatched(method, id, wait_us, pending);
        },
        Qt::DirectConnection);
    connections_ << QObject::connect(
        &server, &Server::request_stage_timing, &server,
        [this](const QString &method, const QString &id, const QString &stage, qint64 elapsed) {
            request_stage_timing(method, id, stage, elapsed);
        },
        Qt::DirectConnection);
    connections_ << QObject::connect(
        &server, &Server::request_handler_timing, &server,
        [this](const QString &method, const QString &id, qint64 elapsed) {
            request_handler_timing(method, id, elapsed);
        },
        Qt::DirectConnection);
    connections_ << QObject::connect(
        &server, &Server::request_admission_released, &server,
        [this](const QString &, const QString &) { request_admission_released(); },
        Qt::DirectConnection);
}

void AgentIpcPriorityGate::connected_client_count_changed()
{
    if (d.on_connected_clients_changed)
        d.on_connected_clients_changed();
}

void AgentIpcPriorityGate::request_started()
{
    d.priority_depth->fetch_add(1);
}

void AgentIpcPriorityGate::request_dispatched(const QString &method, const QString &request_id,
                                              std::int64_t wait_us, int pending)
{
    const QString request_fp = diagnostic_fingerprint(request_id, 12);
    // With the default limit, a wait of 49999 us is logged at debug level and one of 50000 us as a
    // warning.
    if (wait_us < d.slow_queue_wait_us) {
        VF_LOG_DEBUG("desktop_agent ipc_control_dispatch method={} request_fp={} wait_us={} pending={}",
                     method, request_fp, wait_us, pending);
        return;
    }
    VF_LOG_WARNING("desktop_agent ipc_control_queue_slow method={} request_fp={} wait_us={} pending={}",
                   method, request_fp, wait_us, pending);
}

void AgentIpcPriorityGate::request_stage_timing(const QString &method, const QString &request_id,
                                                const QString &stage, std::int64_t elapsed_us)
{
    const QString request_fp = diagnostic_fingerprint(request_id, 12);
    // Only the "accepted" stage has a limit; other stages are logged at debug level however long
    // they took.
    if (stage == QLatin1String("accepted") && elapsed_us >= d.slow_accept_us) {
        VF_LOG_WARNING("desktop_agent ipc_accept_slow method={} request_fp={} elapsed_us={}",
                       method, request_fp, elapsed_us);
        return;
    }
    VF_LOG_DEBUG("desktop_agent ipc_stage method={} request_fp={} stage={} elapsed_us={}", method,
                 request_fp, stage, elapsed_us);
}

void AgentIpcPriorityGate::request_handler_timing(const QString &method,
                                                  const QString &request_id,
                                                  std::int64_t elapsed_us)
{
    VF_LOG_DEBUG("desktop_agent ipc_handler_timing method={} request_fp={} elapsed_us={}", method,
                 diagnostic_fingerprint(request_id, 12), elapsed_us);
}

void AgentIpcPriorityGate::request_admission_released()
{
    // fetch_sub returns the count from before the subtraction. With three requests outstanding the
    // releases see 3, 2 and 1, and just the one that sees 1 goes on to post the drain.
    const std::int32_t previous = d.priority_depth->fetch_sub(1);
    if (previous < 1) {
        // More releases than starts: never leave the count negative.
        d.priority_depth->store(0);
        VF_LOG_WARNING("desktop_agent ipc_priority_gate_unbalanced previous={}", previous);
        return;
    }
    if (previous != 1 || d.runtime_stopping->load() || !d.context)
        return;
    // Queued, so the callbacks run in the thread of d.context and not inside the server's emit.
    // The lambda holds copies and not `this`, so a posted call does not depend on the gate still
    // existing. It does not read the count again, which may have risen in the meantime.
    QMetaObject::invokeMethod(
        d.context,
        [stopping = d.runtime_stopping, first = d.first_drain_callback,
         second = d.second_drain_callback] {
            // The flag may have been set after this call was posted.
            if (stopping->load())
                return;
            if (first)
                first();
            if (second)
                second();
        },
        Qt::QueuedConnection);
}

} // namespace vorlen::desktop::agent_detail
