#pragma once

#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>

namespace vorlen::desktop::agent_detail {

// Measures how late the main thread's event loop runs a repeating timer; the lag figures
// go into the snapshot's agent_diagnostics. Monotonic clock, main thread only, except
// note_activity. It ticks only while the agent is busy: `idle_after_ms` after the last noted
// activity the timer stops, and the next activity starts it again.
class AgentMainLoopHeartbeat
{
public:
    // `now_ms`: the monotonic clock in ms; empty: a clock started at construction.
    AgentMainLoopHeartbeat(AgentMainLoopLag &lag, int interval_ms, int warning_ms,
                           int idle_after_ms = 5000, std::function<std::int64_t()> now_ms = {});

    // Time until start() counts as lag on the first tick; counts as activity.
    void start();
    // For good: activity no longer starts it.
    void stop();
    // Any thread: the agent did something, so its main loop is worth timing for a while.
    void note_activity();
    [[nodiscard]] bool running() const { return timer_.isActive(); }
    // One timer tick at `now_ms`: records the lag and stops the timer when the agent was idle.
    void tick(std::int64_t now_ms);
    // One tick at `now_ms` on the monotonic clock; returns the lag it recorded.
    std::int64_t record_tick(std::int64_t now_ms);

private:
    [[nodiscard]] std::int64_t now() const;
    void resume();

    AgentMainLoopLag &lag_;
    int interval_ms_;
    int warning_ms_;
    int idle_after_ms_;
    std::function<std::int64_t()> now_ms_;
    QElapsedTimer clock_;
    std::int64_t last_tick_ms_ = 0;
    std::atomic<std::int64_t> last_activity_ms_{0};
    // True while the timer runs or a resume is on its way to the main thread.
    std::atomic<bool> awake_{false};
    std::atomic<bool> stopped_{false};
    QTimer timer_;
};

} // namespace vorlen::desktop::agent_detail
