/*
 * Draws sequence numbers, has the injected builder make a snapshot for each, puts it in the store
 * and hands it to the broadcaster. One path runs that chain at once; the scheduled path folds a
 * burst of change notices into a single later run of it. The counter, clock and store are held by
 * reference and must outlive the publisher.
 */
#include "desktop_agent/runtime_core/desktop_agent_snapshot_publisher.h"

#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_dispatcher.h"
#include "desktop_agent/runtime_core/desktop_agent_single_shot.h"


namespace vorlen::desktop::agent_detail {

AgentSnapshotPublisher::AgentSnapshotPublisher(std::int64_t &sequence,
                                               AgentIpcEventBroadcaster broadcaster,
                                               AgentIpcRuntimeCommandService &command_service,
                                               QElapsedTimer &clock, AgentIpcSnapshotStore &store,
                                               std::function<QJsonObject(std::int64_t)> builder,
                                               int interval_ms)
    : sequence_(sequence)
    , broadcaster_(std::move(broadcaster))
    , clock_(clock)
    , store_(store)
    , builder_(std::move(builder))
    , interval_ms_(interval_ms)
    // The first coalesced broadcast goes out at once.
    , last_broadcast_ms_(-static_cast<std::int64_t>(interval_ms))
{
    timer_context_.setParent(&command_service);
}

std::int64_t AgentSnapshotPublisher::next_sequence()
{
    if (activity_observer_)
        activity_observer_();
    return ++sequence_;
}

QJsonObject AgentSnapshotPublisher::snapshot_for_sequence(std::int64_t sequence)
{
    QJsonObject snapshot = builder_(sequence);
    store_.publish(sequence, snapshot);
    return snapshot;
}

QJsonObject AgentSnapshotPublisher::broadcast_snapshot()
{
    const std::int64_t sequence = next_sequence();
    QJsonObject snapshot = snapshot_for_sequence(sequence);
    // Direct calls move this stamp too, so the next scheduled broadcast keeps its distance from
    // them as well.
    last_broadcast_ms_ = now_ms();
    if (broadcaster_)
        broadcaster_(QStringLiteral("agent.snapshotChanged"), sequence, snapshot);
    return snapshot;
}

void AgentSnapshotPublisher::schedule_broadcast()
{
    if (pending_)
        return;
    pending_ = true;
    const std::int64_t since = now_ms() - last_broadcast_ms_;
    // With an interval of 200 and the last broadcast at 1000, a notice at 1050 waits 150 and one
    // at 1300 waits 0.
    const int delay = since < interval_ms_ ? static_cast<int>(interval_ms_ - since) : 0;
    // Built when the timer fires, so the one broadcast carries the newest state.
    auto fire = [this] {
        // Cleared before the build, so a change reported while the snapshot is being made
        // schedules another broadcast instead of being swallowed.
        pending_ = false;
        broadcast_snapshot();
    };
    if (timing_.start_timer)
        timing_.start_timer(delay, fire);
    else
        agent_single_shot(delay, &timer_context_, fire);
}

std::int64_t AgentSnapshotPublisher::now_ms() const
{
    return timing_.now_ms ? timing_.now_ms() : clock_.elapsed();
}

} // namespace vorlen::desktop::agent_detail
