#include "desktop_agent/runtime/desktop_agent_main_loop_heartbeat.h"

#include "core/desktop_diagnostics.h"

#include <algorithm>

namespace vorlen::desktop::agent_detail {

AgentMainLoopHeartbeat::AgentMainLoopHeartbeat(AgentMainLoopLag &lag, int interval_ms,
                                               int warning_ms)
    : lag_(lag)
    , interval_ms_(interval_ms)
    , warning_ms_(warning_ms)
{
    clock_.start();
    last_tick_ms_ = clock_.elapsed();
    timer_.setInterval(interval_ms_);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { record_tick(clock_.elapsed()); });
}

void AgentMainLoopHeartbeat::start()
{
    timer_.start();
}

void AgentMainLoopHeartbeat::stop()
{
    timer_.stop();
}

std::int64_t AgentMainLoopHeartbeat::record_tick(std::int64_t now_ms)
{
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
