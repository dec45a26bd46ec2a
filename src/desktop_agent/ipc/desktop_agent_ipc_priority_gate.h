#pragma once

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vorlen::desktop::ipc {
class LocalRpcServer;
}

namespace vorlen::desktop::agent_detail {

// Counts admitted requests whose admission is not released yet, so background transfer
// scheduling holds back while the window waits, and restarts it once the count drains.
// The reactions run on the server thread that emits each signal.
class AgentIpcPriorityGate
{
public:
    struct Dependencies
    {
        // Where the drain and client-count callbacks run (the runtime thread).
        QObject *context = nullptr;
        std::shared_ptr<std::atomic<std::int32_t>> priority_depth;
        std::shared_ptr<std::atomic_bool> runtime_stopping;
        std::function<void()> on_connected_clients_changed;
        std::function<void()> first_drain_callback;
        std::function<void()> second_drain_callback;
        std::int64_t slow_queue_wait_us = 50000;
        std::int64_t slow_accept_us = 250000;
    };

    explicit AgentIpcPriorityGate(Dependencies dependencies);
    ~AgentIpcPriorityGate();
    AgentIpcPriorityGate(const AgentIpcPriorityGate &) = delete;
    AgentIpcPriorityGate &operator=(const AgentIpcPriorityGate &) = delete;

    // Connects to the server's request signals once; destroying the gate disconnects them.
    void install(ipc::LocalRpcServer &server);

    void connected_client_count_changed();
    void request_started();
    void request_dispatched(const QString &method, const QString &request_id, std::int64_t wait_us,
                            int pending);
    void request_stage_timing(const QString &method, const QString &request_id,
                              const QString &stage, std::int64_t elapsed_us);
    void request_handler_timing(const QString &method, const QString &request_id,
                                std::int64_t elapsed_us);
    void request_admission_released();

private:
    QList<QMetaObject::Connection> connections_;
    bool installed_ = false;
    Dependencies d;
};

} // namespace vorlen::desktop::agent_detail
