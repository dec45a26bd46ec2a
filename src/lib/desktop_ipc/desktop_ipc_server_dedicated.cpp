// Dedicated mode: the inner I/O server owns every socket on "DesktopIpcServer"; requests pass
// the pending limit, then the control stage on "DesktopIpcControl", then the runtime stage.

#include "desktop_ipc/desktop_ipc_server_p.h"
#include "desktop_ipc/desktop_ipc_server_testing.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include "core/desktop_diagnostics.h"

#include <exception>

namespace vorlen::desktop::ipc {

namespace {

void stop_thread(QThread *&thread)
{
    if (!thread)
        return;
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}

void run_blocking(QObject *context, const std::function<void()> &fn)
{
    if (context->thread() == QThread::currentThread())
        fn();
    else
        QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

std::mutex &close_hook_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()> &close_hook()
{
    static std::function<void()> hook;
    return hook;
}

// A handler that throws fails its one request, never the thread it runs on.
QJsonObject handler_failure(const QJsonObject &request, const char *stage, const char *what)
{
    VF_LOG_ERROR("desktop_ipc handler_failed stage={} method={} error={}", stage,
                 request_method(request), what);
    return make_error_response(request_id(request), QStringLiteral("internal_error"),
                               QStringLiteral("IPC request handler failed"), false);
}

} // namespace

void set_dedicated_close_hook_for_tests(std::function<void()> hook)
{
    std::lock_guard lock(close_hook_mutex());
    close_hook() = std::move(hook);
}

void DedicatedRequestLifecycle::release_pending(std::uint64_t captured)
{
    if (!current(captured))
        return;
    if (pending.fetch_sub(1) < 1)
        pending.store(0);
}

DedicatedLifecyclePtr LocalRpcServerPrivate::activate_dedicated_request_lifecycle(
    std::uint64_t generation)
{
    auto lifecycle = std::make_shared<DedicatedRequestLifecycle>();
    lifecycle->generation = generation;
    lifecycle->server = q;
    dedicated_request_lifecycle = lifecycle;
    return lifecycle;
}

void LocalRpcServerPrivate::invalidate_dedicated_request_lifecycle()
{
    if (!dedicated_request_lifecycle)
        return;
    const DedicatedLifecyclePtr lifecycle = std::exchange(dedicated_request_lifecycle, {});
    lifecycle->invalidated = true;
    ++lifecycle->generation;
    lifecycle->pending = 0;
    std::lock_guard lock(lifecycle->mutex);
    lifecycle->server = nullptr;
}

bool LocalRpcServerPrivate::listen_dedicated(const QString &endpoint, QString *error)
{
    endpoint_name = endpoint.trimmed();
    if (endpoint_name.isEmpty()) {
        if (error)
            *error = QStringLiteral("IPC endpoint name is empty");
        return false;
    }
    const std::uint64_t generation = ++dedicated_listen_generation;
    const DedicatedLifecyclePtr lifecycle = activate_dedicated_request_lifecycle(generation);
    dedicated_client_count = 0;

    {
        std::lock_guard lock(dedicated_mutex);
        std::lock_guard handlers(handler_mutex);
        if (deferred_context) {
            runtime_context = deferred_context.data();
            owns_runtime_context = false;
        } else {
            runtime_thread = new QThread;
            runtime_thread->setObjectName(QStringLiteral("DesktopIpcRuntime"));
            auto *context = new QObject;
            context->moveToThread(runtime_thread);
            runtime_context = context;
            owns_runtime_context = true;
        }
    }
    if (runtime_thread)
        runtime_thread->start(QThread::HighPriority);

    control_thread = new QThread;
    control_thread->setObjectName(QStringLiteral("DesktopIpcControl"));
    auto *control = new QObject;
    control->moveToThread(control_thread);
    {
        std::lock_guard lock(dedicated_mutex);
        control_context = control;
    }
    control_thread->start(QThread::HighestPriority);

    io_thread = new QThread;
    io_thread->setObjectName(QStringLiteral("DesktopIpcServer"));
    io_server = new LocalRpcServer;
    activate_dedicated_io_dispatch_target(io_server);
    io_server->moveToThread(io_thread);
    LocalRpcServer *outer = q;
    QObject::connect(
        io_server, &LocalRpcServer::connected_client_count_changed, outer,
        [this, outer](int count) {
            dedicated_client_count = count;
            emit outer->connected_client_count_changed(count);
        },
        Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_started, outer,
                     &LocalRpcServer::request_started, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_acknowledged, outer,
                     &LocalRpcServer::request_acknowledged, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_admission_released, outer,
                     &LocalRpcServer::request_admission_released, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_stage_timing, outer,
                     &LocalRpcServer::request_stage_timing, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_response_queued, outer,
                     &LocalRpcServer::request_response_queued, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_response_written, outer,
                     &LocalRpcServer::request_response_written, Qt::DirectConnection);
    QObject::connect(io_server, &LocalRpcServer::request_abandoned, outer,
                     &LocalRpcServer::request_abandoned, Qt::DirectConnection);
    io_thread->start(QThread::HighestPriority);

    bool listening = false;
    QString io_error;
    LocalRpcServer *io = io_server;
    QMetaObject::invokeMethod(
        io,
        [&] {
            LocalRpcServerPrivate *inner = server_private(io);
            if (inner->receive_buffers.isEmpty()) {
                inner->outbound_queue_enabled = true;
                register_outbound_encoder_target(inner->reply_dispatch_target);
            }
            if (!inner->local_server->isListening() && !inner->io_server
                && inner->receive_buffers.isEmpty())
                inner->process_memory_registry = process_memory_registry;
            inner->unauthenticated_allowed = unauthenticated_allowed;
            io->set_auth_secret(auth_secret);
            io->set_unauthenticated_methods(unauthenticated_methods);
            io->set_transport_async_handler(
                [this, lifecycle, generation](const QJsonObject &request,
                                              LocalRpcServer::AsyncReply reply) {
                    dispatch_dedicated_request(lifecycle, request, std::move(reply), generation);
                });
            listening = io->listen(endpoint_name, &io_error);
        },
        Qt::BlockingQueuedConnection);
    if (listening)
        return true;
    if (error)
        *error = io_error;
    close_dedicated();
    return false;
}

void LocalRpcServerPrivate::close_dedicated()
{
    invalidate_dedicated_io_dispatch_target();
    invalidate_dedicated_request_lifecycle();
    if (LocalRpcServer *io = io_server) {
        run_blocking(io, [io] {
            std::function<void()> hook;
            {
                std::lock_guard lock(close_hook_mutex());
                hook = close_hook();
            }
            if (hook)
                hook();
            LocalRpcServerPrivate *inner = server_private(io);
            inner->abandon_pending_requests();
            inner->invalidate_reply_dispatch_target();
        });
    }
    QObject *control = nullptr;
    {
        std::lock_guard lock(dedicated_mutex);
        control = control_context.data();
        control_context = nullptr;
    }
    // Deleted when its thread finishes, on that thread.
    if (control)
        control->deleteLater();
    stop_thread(control_thread);
    if (io_server && io_server->thread() != QThread::currentThread())
        QMetaObject::invokeMethod(io_server, [] {}, Qt::BlockingQueuedConnection);
    QObject *runtime = nullptr;
    bool owned = false;
    {
        std::lock_guard lock(dedicated_mutex);
        runtime = runtime_context.data();
        owned = owns_runtime_context;
        runtime_context = nullptr;
        owns_runtime_context = false;
    }
    if (runtime) {
        if (owned)
            runtime->deleteLater();
        else if (runtime->thread() != QThread::currentThread())
            QMetaObject::invokeMethod(runtime, [] {}, Qt::BlockingQueuedConnection);
    }
    stop_thread(runtime_thread);
    if (LocalRpcServer *io = std::exchange(io_server, nullptr)) {
        run_blocking(io, [io] { io->close(); });
        io->deleteLater();
    }
    stop_thread(io_thread);
    dedicated_client_count = 0;
}

void LocalRpcServerPrivate::dispatch_dedicated_request(const DedicatedLifecyclePtr &lifecycle,
                                                       const QJsonObject &request,
                                                       LocalRpcServer::AsyncReply reply,
                                                       std::uint64_t generation)
{
    if (!lifecycle || !lifecycle->current(generation))
        return;
    const std::int32_t before = lifecycle->pending.fetch_add(1);
    const QString method = request_method(request);
    const QString id = request_id(request);
    if (before >= max_pending_dedicated_requests) {
        lifecycle->release_pending(generation);
        reply(make_error_response(id, QStringLiteral("ipc_backpressure"),
                                  QStringLiteral("Too many pending UI requests"), true),
              LocalRpcServer::AsyncReplyKind::Response, {});
        return;
    }
    auto measurement = std::make_shared<QElapsedTimer>();
    measurement->start();
    std::lock_guard lock(dedicated_mutex);
    if (!control_context) {
        lifecycle->release_pending(generation);
        reply(make_error_response(id, QStringLiteral("ipc_unavailable"),
                                  QStringLiteral("IPC control dispatcher is unavailable"), true),
              LocalRpcServer::AsyncReplyKind::Response, {});
        return;
    }
    const int pending_at_admission = before + 1;
    post_to(control_context.data(), [this, lifecycle, request, reply, generation,
                                     pending_at_admission, method, id, measurement] {
        if (!lifecycle->current(generation))
            return;
        emit q->request_dispatched(method, id, measurement->nsecsElapsed() / 1000,
                                   pending_at_admission);
        LocalRpcServer::ControlHandler control;
        {
            std::lock_guard handlers(handler_mutex);
            control = control_handler;
        }
        if (control) {
            std::optional<QJsonObject> answer;
            try {
                answer = control(request);
            } catch (const std::exception &e) {
                answer = handler_failure(request, "control", e.what());
            } catch (...) {
                answer = handler_failure(request, "control", "unknown");
            }
            if (!lifecycle->current(generation))
                return;
            if (answer) {
                reply(*answer, LocalRpcServer::AsyncReplyKind::Response, {});
                lifecycle->release_pending(generation);
                return;
            }
        }
        const bool acknowledgements = immediate_acknowledgements.load();
        const LocalRpcServer::AsyncReplyKind final_kind =
            acknowledgements ? LocalRpcServer::AsyncReplyKind::Completion
                             : LocalRpcServer::AsyncReplyKind::Response;
        auto continuation = [this, lifecycle, request, reply, generation,
                             final_kind](bool sent) {
            if (!sent || !lifecycle->current(generation)) {
                lifecycle->release_pending(generation);
                return;
            }
            std::lock_guard context_lock(dedicated_mutex);
            if (!runtime_context) {
                reply(make_error_response(request_id(request), QStringLiteral("ipc_unavailable"),
                                          QStringLiteral("IPC runtime dispatcher is unavailable"),
                                          true),
                      final_kind, {});
                lifecycle->release_pending(generation);
                return;
            }
            post_to(runtime_context.data(), [this, lifecycle, request, reply, generation,
                                             final_kind] {
                if (!lifecycle->current(generation))
                    return;
                auto handler_time = std::make_shared<QElapsedTimer>();
                handler_time->start();
                auto once = std::make_shared<std::atomic<bool>>(false);
                LocalRpcServer::FinalReply final_reply = [=](const QJsonObject &response) {
                    if (once->exchange(true))
                        return;
                    const qint64 elapsed_us = handler_time->nsecsElapsed() / 1000;
                    if (lifecycle->current(generation)) {
                        std::lock_guard server_lock(lifecycle->mutex);
                        if (LocalRpcServer *server = lifecycle->server.data()) {
                            QPointer<LocalRpcServer> weak(server);
                            const QString method_name = request_method(request);
                            const QString request_name = request_id(request);
                            post_to(server, [=] {
                                {
                                    std::lock_guard check(lifecycle->mutex);
                                    if (lifecycle->server != weak || !weak
                                        || !lifecycle->current(generation))
                                        return;
                                }
                                emit weak->request_handler_timing(method_name, request_name,
                                                                  elapsed_us);
                            });
                        }
                    }
                    if (lifecycle->current(generation))
                        reply(response, final_kind, {});
                    lifecycle->release_pending(generation);
                };
                LocalRpcServer::DeferredHandler deferred;
                LocalRpcServer::RequestHandler synchronous;
                {
                    std::lock_guard handlers(handler_mutex);
                    deferred = deferred_handler;
                    synchronous = request_handler;
                }
                try {
                    if (deferred)
                        deferred(request, final_reply);
                    else if (synchronous)
                        final_reply(synchronous(request));
                    else
                        final_reply(make_error_response(request_id(request),
                                                        QStringLiteral("method_not_found"),
                                                        QStringLiteral("Unknown IPC method"),
                                                        false));
                } catch (const std::exception &e) {
                    final_reply(handler_failure(request, "deferred", e.what()));
                } catch (...) {
                    final_reply(handler_failure(request, "deferred", "unknown"));
                }
            });
        };
        if (acknowledgements)
            reply(make_accepted_response(id), LocalRpcServer::AsyncReplyKind::Accepted,
                  continuation);
        else
            continuation(true);
    });
}

} // namespace vorlen::desktop::ipc
