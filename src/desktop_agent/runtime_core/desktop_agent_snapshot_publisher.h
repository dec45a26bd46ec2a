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
    // Sends one broadcast once the interval since the last one has passed: at once after a
    // quiet interval, otherwise for the rest of it.
    void schedule_broadcast();

    // Where the coalescing gets its time and how it waits; unset parts are the clock given and
    // a single-shot timer on the runtime thread. Tests bring a clock and a timer of their own.
    struct Timing
    {
        std::function<std::int64_t()> now_ms;
        std::function<void(int delay_ms, std::function<void()> fire)> start_timer;
    };
    void set_timing(Timing timing) { timing_ = std::move(timing); }
    // Told each time a sequence number is drawn (a snapshot or a delta goes out), on the
    // thread that draws it.
    void set_activity_observer(std::function<void()> observer)
    {
        activity_observer_ = std::move(observer);
    }

private:
    [[nodiscard]] std::int64_t now_ms() const;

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
    Timing timing_;
    std::function<void()> activity_observer_;
};

} // namespace vorlen::desktop::agent_detail
