/*
 * Drives the agent from start to exit on the main thread. It hands the stateful objects to the
 * runtime thread, starts that thread, opens the endpoint and enters the Qt event loop; on the way
 * out it stops the services, moves the objects back and joins the threads. Work that belongs to
 * the runtime thread goes through a blocking join, and two flags make the stop sequence run to
 * completion only once although several exit paths ask for it. The exit code is the loop's own, 0
 * when another agent already serves the endpoint, or 2 when start or cleanup failed.
 */
#include "desktop_agent/runtime/desktop_agent_runtime_lifecycle.h"

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/runtime/desktop_agent_main_loop_heartbeat.h"
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"
#include "desktop_agent/vault/desktop_agent_vault_runtime_service.h"
#include "desktop_agent/vault_sync/engine/desktop_agent_vault_sync_engine_service.h"
#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/secure_store/secure_store_maintenance_queue.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "desktop_ipc/desktop_ipc_peer_lock_file.h"
#include "native_relay/governor/transfer_resources.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

// Construct this on the main thread: the thread recorded here is where the objects return at the
// end.
AgentRuntimeLifecycle::AgentRuntimeLifecycle(Dependencies dependencies)
    : d(std::move(dependencies))
    , main_thread_(QThread::currentThread())
{
}

// Reached from the quit signal, after the event loop and from return_runtime_to_main, so a
// finished or ongoing stop returns at once. It has to run on the runtime thread while the services
// live there.
void AgentRuntimeLifecycle::stop_for_application_quit()
{
    if (stopped_ || stopping_)
        return;
    stopping_ = true;
    try {
        if (d.vault_runtime) {
            // No checkpoint of a vault upload lands once the quit has begun.
            d.vault_runtime->invalidate_checkpoint_lifetime();
            d.vault_runtime->cancel_verification_export();
            const auto resources = d.vault_runtime->runtime_thread_resources();
            // These are requests only; the waiting happens later in stop_vault_threads, so both
            // can wind down while the other services stop.
            resources.lane_pool.requestShutdown();
            resources.refresh_thread.requestInterruption();
        }
        if (d.stop_update_service)
            d.stop_update_service();
        if (d.stop_runtime_timers)
            d.stop_runtime_timers();
        d.blocking_pool.stop(1500);
        if (d.reset_vault_runtime)
            d.reset_vault_runtime();
        // Sync Trash walks and the running pass end before their store and services go.
        if (d.vault_sync_engine)
            d.vault_sync_engine->stop_refresh_threads();
        d.secure_store_maintenance.stop(1500);
    } catch (...) {
        // After a failure the stop counts as not done, and the next caller repeats it from the
        // first step.
        stopping_ = false;
        throw;
    }
    stopped_ = true;
    stopping_ = false;
}

// The command service decides the target: before it moves, and again after it has come back, the
// operation runs inline on the main thread; in between it is posted to the runtime thread. False
// means the operation never ran.
bool AgentRuntimeLifecycle::join_runtime(std::function<void()> operation)
{
    return agent_join_runtime_operation(&d.context.command_service, std::move(operation),
                                        d.transfer_resources.get());
}

void AgentRuntimeLifecycle::report_start_notice(const QString &reason) const
{
    if (d.report_start_notice)
        d.report_start_notice(reason);
}

void AgentRuntimeLifecycle::start_vault_refresh_thread()
{
    if (!d.vault_runtime)
        return;
    const auto resources = d.vault_runtime->runtime_thread_resources();
    QObject *refresh_context = &resources.refresh_context;
    QThread *main_thread = main_thread_;
    // Moved back by the thread itself as it ends: only the owning thread may move an object.
    QObject::connect(
        &resources.refresh_thread, &QThread::finished, refresh_context,
        [refresh_context, main_thread] { refresh_context->moveToThread(main_thread); },
        Qt::DirectConnection);
    refresh_context->moveToThread(&resources.refresh_thread);
    resources.refresh_thread.start(QThread::LowPriority);
}

// Also reached when the start failed before the refresh thread was launched; quit and wait then
// return without effect.
void AgentRuntimeLifecycle::stop_vault_threads()
{
    if (!d.vault_runtime)
        return;
    const auto resources = d.vault_runtime->runtime_thread_resources();
    // The governor lives on this thread; a stopping worker may wait for what it delivers.
    const std::shared_ptr<native::TransferResources> governor = d.transfer_resources;
    resources.lane_pool.stop(1500, [governor] {
        if (governor)
            governor->service_pending();
    });
    resources.refresh_thread.quit();
    // The first wait only sets the point at which a slow stop is logged. The second has no limit,
    // because a QThread must not be destroyed while it runs.
    if (!resources.refresh_thread.wait(QDeadlineTimer(1500, Qt::CoarseTimer))) {
        VF_LOG_WARNING("desktop_agent vault_transfer_refresh_stop_timeout");
        resources.refresh_thread.wait();
    }
}

void AgentRuntimeLifecycle::stop_memory_sampler()
{
    if (d.stop_memory_sampler)
        d.stop_memory_sampler();
}

// Called on the main thread. True means the objects are back and may be destroyed there; a repeat
// after success finds the thread stopped and the command service at home, and returns true again.
bool AgentRuntimeLifecycle::return_runtime_to_main()
{
    AgentRuntimeContext &context = d.context;
    context.runtime_stopping->store(true);
    if (context.runtime_thread.isRunning()) {
        // A QObject moves only from the thread it lives on, so the way back runs there.
        const bool ran = join_runtime([this, &context] {
            stop_for_application_quit();
            if (d.clear_relay_state)
                d.clear_relay_state();
            if (d.vault_runtime)
                d.vault_runtime->stop_runtime_timers();
            if (d.vault_sync_engine)
                d.vault_sync_engine->shutdown_runtime();
            // A failed move is logged and the remaining objects still go back; it does not change
            // the return value.
            if (d.state_store_ready) {
                QString error;
                if (!d.state_store.move_to_thread(main_thread_, &error))
                    VF_LOG_ERROR("desktop_agent state_store_main_move_failed error={}", error);
            }
            if (d.move_runtime_objects)
                d.move_runtime_objects(main_thread_);
            if (d.vault_runtime)
                d.vault_runtime->move_runtime_objects_to_thread(main_thread_);
            if (d.vault_sync_engine)
                d.vault_sync_engine->move_runtime_objects_to_thread(main_thread_);
            // Last, because join_runtime finds its target through this object, and its thread is
            // what the check below reads as proof that the whole sequence got through.
            context.command_service.moveToThread(main_thread_);
        });
        // Only now may the loop end: events still needed for the cleanup would not be delivered
        // after it.
        context.runtime_thread.quit();
        context.thread_exit.join(d.transfer_resources.get());
        stop_vault_threads();
        if (ran && stopped_ && context.command_service.thread() == main_thread_)
            return true;
        VF_LOG_ERROR("desktop_agent runtime_cleanup_incomplete");
        return false;
    }
    context.thread_exit.join(d.transfer_resources.get());
    stop_vault_threads();
    // The thread ended on its own before the cleanup could run there, and objects bound to a dead
    // thread cannot be pulled back from here.
    if (runtime_started_ && context.command_service.thread() != main_thread_) {
        VF_LOG_ERROR("desktop_agent runtime_stopped_before_cleanup");
        return false;
    }
    return true;
}

// The order carries the start: state moves first, then the thread starts, then the endpoint opens,
// then background work begins. Every failure after the thread start goes through
// return_runtime_to_main before leaving.
int AgentRuntimeLifecycle::run()
{
    AgentRuntimeContext &context = d.context;
    AgentIpcRuntimeCommandService *command_service = &context.command_service;
    // Installed before the listen, so the first request already finds its handler.
    context.server.set_deferred_handler(
        [command_service](const QJsonObject &request, ipc::LocalRpcServer::FinalReply reply) {
            command_service->execute(request, [reply = std::move(reply)](QJsonObject response) {
                reply(response);
            });
        },
        command_service);

    AgentMainLoopHeartbeat heartbeat(d.main_loop_lag, d.heartbeat_interval_ms, d.lag_warning_ms,
                                     d.heartbeat_idle_after_ms);
    // What the agent publishes is its work: an agent that publishes nothing leaves the main
    // loop alone, and the heartbeat stops waking it. Set before the runtime thread starts
    // and cleared once it is gone.
    d.snapshot_publisher.set_activity_observer([&heartbeat] { heartbeat.note_activity(); });
    // Declared after the heartbeat and therefore destroyed before it, so the observer never holds
    // a reference to a dead heartbeat.
    struct ObserverReset
    {
        AgentSnapshotPublisher &publisher;
        ~ObserverReset() { publisher.set_activity_observer({}); }
    } observer_reset{d.snapshot_publisher};

    // Answerable from the first request on; nothing is broadcast yet.
    d.snapshot_publisher.snapshot_for_sequence(d.snapshot_publisher.next_sequence());

    // Tried before any other move: if it fails, nothing has to be brought back and the thread has
    // not started, so a plain return is enough.
    if (d.state_store_ready) {
        QString error;
        if (!d.state_store.move_to_thread(&context.runtime_thread, &error)) {
            VF_LOG_ERROR("desktop_agent state_store_runtime_move_failed error={}", error);
            report_start_notice(QStringLiteral("cannot start: the state database cannot move to "
                                               "the runtime thread"));
            return 2;
        }
    }
    if (d.move_runtime_objects)
        d.move_runtime_objects(&context.runtime_thread);
    if (d.vault_runtime)
        d.vault_runtime->move_runtime_objects_to_thread(&context.runtime_thread);
    if (d.vault_sync_engine)
        d.vault_sync_engine->move_runtime_objects_to_thread(&context.runtime_thread);
    // All moves come before the start, while the main thread still owns the objects. From this
    // line on, join_runtime targets the runtime thread.
    command_service->moveToThread(&context.runtime_thread);
    context.runtime_thread.start(QThread::HighPriority);
    // Lets return_runtime_to_main tell a thread that never started from one that stopped early.
    runtime_started_ = true;
    // The watcher's descriptor is read on the runtime thread, so it is made there.
    if (d.vault_sync_engine
        && !join_runtime([engine = d.vault_sync_engine] { engine->initialize_watcher(); })) {
        VF_LOG_ERROR("desktop_agent vault_sync_watcher_start_failed");
        report_start_notice(QStringLiteral("cannot start: the Vault Sync folder watcher cannot start"));
        return_runtime_to_main();
        return 2;
    }

    // Lock files of agents that ended without freeing their endpoint would pile up.
    if (const int swept = ipc::sweep_stale_peer_lock_files(); swept > 0)
        VF_LOG_INFO("desktop_agent stale_peer_lock_files_removed count={}", swept);
    QString listen_error;
    if (!context.server.listen(d.endpoint, &listen_error)) {
        // A failed listen is an error only if nobody answers on the endpoint. With a live agent
        // there, this one leaves with 0, or with 2 if its own cleanup fails.
        if (ipc::LocalRpcServer::endpoint_is_alive(d.endpoint, 250)) {
            VF_LOG_INFO("desktop_agent endpoint already owned endpoint_fp={}",
                        diagnostic_fingerprint(d.endpoint));
            report_start_notice(
                QStringLiteral("another agent already serves this profile; this one exits"));
            return return_runtime_to_main() ? 0 : 2;
        }
        VF_LOG_ERROR("desktop_agent listen_failed endpoint_fp={} error={}",
                     diagnostic_fingerprint(d.endpoint), listen_error);
        report_start_notice(
            QStringLiteral("cannot start: cannot listen on the IPC endpoint (%1)").arg(listen_error));
        return_runtime_to_main();
        return 2;
    }
    // The relay queue's first pass runs before the session restore is posted: a held restore
    // keeps the runtime thread busy, and the start must not wait for it.
    if (d.schedule_relay_queue && !join_runtime(d.schedule_relay_queue)) {
        report_start_notice(QStringLiteral("cannot start: the relay queue cannot be scheduled"));
        return_runtime_to_main();
        context.server.close();
        return 2;
    }
    // Posted right after the listen and the relay pass: a request needs a full channel
    // handshake before it can be queued behind it. Never in an agent whose listen failed.
    if (d.on_runtime_ready)
        QMetaObject::invokeMethod(command_service, d.on_runtime_ready, Qt::QueuedConnection);
    if (d.start_memory_sampler && !d.start_memory_sampler()) {
        VF_LOG_ERROR("desktop_agent transfer_memory_sampler_initialization_failed");
        report_start_notice(QStringLiteral("cannot start: the transfer memory sampler failed"));
        return_runtime_to_main();
        context.server.close();
        return 2;
    }

    // Past the last point at which the start can fail, so an agent that gives up never begins this
    // work.
    d.secure_store_maintenance.enable_orphan_reconciliation();
    start_vault_refresh_thread();

    // Context for the connections below, several of which capture the heartbeat by reference. It
    // is destroyed before the heartbeat and takes those connections with it.
    QObject receiver;
    QObject::connect(&d.application, &QCoreApplication::aboutToQuit, &receiver,
                     [&heartbeat] { heartbeat.stop(); });
    // A request is work too, even one that changes nothing.
    QObject::connect(
        &context.server, &ipc::LocalRpcServer::request_started, &receiver,
        [&heartbeat](const QString &, const QString &) { heartbeat.note_activity(); },
        Qt::DirectConnection);
    // Connected ahead of the quit step, and Qt calls slots in connection order, so the runtime
    // thread can see the flag before the main thread starts waiting for it.
    QObject::connect(&d.application, &QCoreApplication::aboutToQuit, &receiver,
                     [stopping = context.runtime_stopping] { stopping->store(true); },
                     Qt::DirectConnection);
    const QMetaObject::Connection quit_step = QObject::connect(
        &d.application, &QCoreApplication::aboutToQuit, &receiver,
        [this] {
            stop_memory_sampler();
            // Has to precede the join: a wait still blocking the runtime thread would hold up the
            // main thread as well.
            if (d.abort_runtime_waits)
                d.abort_runtime_waits();
            join_runtime([this] { stop_for_application_quit(); });
        },
        Qt::DirectConnection);

    heartbeat.start();
    VF_LOG_INFO("desktop_agent ready profile_id_fp={} endpoint_fp={}",
                diagnostic_fingerprint(d.profile_id), diagnostic_fingerprint(d.endpoint));
    // The command service as context makes the broadcast run on the runtime thread. Requests that
    // arrive earlier are answered from the snapshot stored at the start.
    QTimer::singleShot(d.first_snapshot_delay_ms, command_service,
                       [publisher = &d.snapshot_publisher] { publisher->broadcast_snapshot(); });

    const int code = QCoreApplication::exec();

    // The steps of the quit handler follow here in plain order. If it already completed the stop,
    // stop_for_application_quit returns at once.
    QObject::disconnect(quit_step);
    context.runtime_stopping->store(true);
    stop_memory_sampler();
    if (d.abort_runtime_waits)
        d.abort_runtime_waits();
    if (context.runtime_thread.isRunning())
        join_runtime([this] { stop_for_application_quit(); });
    // Repeated for the case in which the runtime thread had already ended and the stop above was
    // skipped.
    d.blocking_pool.stop(1500);
    context.server.close();
    // A failed cleanup overrides the loop's result: a code of 0 still becomes 2.
    return return_runtime_to_main() ? code : 2;
}

} // namespace vorlen::desktop::agent_detail
