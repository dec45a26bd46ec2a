/*
 * Times the event loop with a repeating timer and records how far behind schedule each tick comes.
 * tick() records first and then decides whether the agent has been idle long enough to stop the
 * timer; note_activity() wakes it again by posting resume() to the timer's thread. The atomic
 * awake_ flag keeps repeated activity from posting more than one wake-up.
 */
#include "desktop_agent/runtime/desktop_agent_main_loop_heartbeat.h"

#include "core/desktop_diagnostics.h"

#include <algorithm>

namespace vorlen::desktop::agent_detail {

// The idle time is raised to at least one interval.
AgentMainLoopHeartbeat::AgentMainLoopHeartbeat(AgentMainLoopLag &lag, int interval_ms,
                                               int warning_ms, int idle_after_ms,
                                               std::function<std::int64_t()> now_ms)
    : lag_(lag)
    , interval_ms_(interval_ms)
    , warning_ms_(warning_ms)
    , idle_after_ms_(std::max(idle_after_ms, interval_ms))
    , now_ms_(std::move(now_ms))
{
    clock_.start();
    last_tick_ms_ = now();
    timer_.setInterval(interval_ms_);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { tick(now()); });
}

std::int64_t AgentMainLoopHeartbeat::now() const
{
    return now_ms_ ? now_ms_() : clock_.elapsed();
}

void AgentMainLoopHeartbeat::start()
{
    stopped_.store(false);
    last_activity_ms_.store(now());
    awake_.store(true);
    timer_.start();
}

void AgentMainLoopHeartbeat::stop()
{
    stopped_.store(true);
    timer_.stop();
    awake_.store(false);
}

void AgentMainLoopHeartbeat::note_activity()
{
    // The time is stored before awake_ is read; tick() relies on this order for its second check.
    last_activity_ms_.store(now());
    if (stopped_.load() || awake_.exchange(true))
        return;
    QMetaObject::invokeMethod(&timer_, [this] { resume(); }, Qt::QueuedConnection);
}

void AgentMainLoopHeartbeat::resume()
{
    // A stop() may have come while this call was queued.
    if (stopped_.load() || timer_.isActive())
        return;
    // The quiet time before is no lag: nothing waited on the loop.
    last_tick_ms_ = now();
    timer_.start();
}

void AgentMainLoopHeartbeat::tick(std::int64_t now_ms)
{
    record_tick(now_ms);
    if (now_ms - last_activity_ms_.load() < idle_after_ms_)
        return;
    awake_.store(false);
    // Activity noted between the check and the store found the heartbeat still awake and
    // posted nothing: it keeps the timer going.
    if (now_ms - last_activity_ms_.load() < idle_after_ms_ && !awake_.exchange(true))
        return;
    timer_.stop();
}

std::int64_t AgentMainLoopHeartbeat::record_tick(std::int64_t now_ms)
{
    // With a last tick at 1000, an interval of 250 and now 1400, the lag is 150; an early tick
    // counts as 0.
    const std::int64_t lag = std::max<std::int64_t>(0, now_ms - last_tick_ms_ - interval_ms_);
    lag_.main_loop_lag_ms.store(lag);
    if (lag > lag_.max_main_loop_lag_ms.load())
        lag_.max_main_loop_lag_ms.store(lag);
    if (lag >= warning_ms_) {
        VF_LOG_WARNING("desktop_agent main_loop_lag elapsed_ms={} threshold_ms={}", lag,
                       warning_ms_);
    }
    last_tick_ms_ = now_ms;
    return lag;
}

} // namespace vorlen::desktop::agent_detail
