#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

namespace vorlen::desktop::agent_detail {

class AgentIpcRuntimeCommandService;
class AgentIpcSnapshotStore;

// Sends one event to every connected peer; the composition binds it to the IPC server.
using AgentIpcEventBroadcaster =
    std::function<void(const QString &event, std::int64_t sequence, const QJsonObject &payload)>;

// Numbers, stores and broadcasts agent snapshots, and coalesces frequent change
// notifications into at most one broadcast per interval. Runtime thread only.
class AgentSnapshotPublisher
{
public:
    AgentSnapshotPublisher(std::int64_t &sequence, AgentIpcEventBroadcaster broadcaster,
                           AgentIpcRuntimeCommandService &command_service, QElapsedTimer &clock,
                           AgentIpcSnapshotStore &store,
                           std::function<QJsonObject(std::int64_t)> builder, int interval_ms);

    std::int64_t next_sequence();
    // Builds and stores the snapshot of `sequence`; neither broadcasts nor advances.
    QJsonObject snapshot_for_sequence(std::int64_t sequence);
    // Advances, builds, stores, then sends "agent.snapshotChanged": the store is never older
    // than an event a peer has seen.
    QJsonObject broadcast_snapshot();
    void schedule_broadcast();

private:
    std::int64_t &sequence_;
    AgentIpcEventBroadcaster broadcaster_;
    // Lives on the runtime thread with its parent; a pending timer dies with the publisher.
    QObject timer_context_;
    QElapsedTimer &clock_;
    AgentIpcSnapshotStore &store_;
    std::function<QJsonObject(std::int64_t)> builder_;
    int interval_ms_;
    std::int64_t last_broadcast_ms_;
    bool pending_ = false;
};

} // namespace vorlen::desktop::agent_detail
