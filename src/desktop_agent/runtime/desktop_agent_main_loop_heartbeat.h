#pragma once

#include "desktop_agent/runtime/desktop_agent_runtime_state.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <cstdint>

namespace vorlen::desktop::agent_detail {

// Measures how late the main thread's event loop runs a repeating timer; the lag figures
// go into the snapshot's agent_diagnostics. Monotonic clock, main thread only.
class AgentMainLoopHeartbeat
{
public:
    AgentMainLoopHeartbeat(AgentMainLoopLag &lag, int interval_ms, int warning_ms);

    // Time until start() counts as lag on the first tick.
    void start();
    void stop();
    // One tick at `now_ms` on the monotonic clock; returns the lag it recorded.
    std::int64_t record_tick(std::int64_t now_ms);

private:
    AgentMainLoopLag &lag_;
    int interval_ms_;
    int warning_ms_;
    QElapsedTimer clock_;
    std::int64_t last_tick_ms_ = 0;
    QTimer timer_;
};

} // namespace vorlen::desktop::agent_detail
