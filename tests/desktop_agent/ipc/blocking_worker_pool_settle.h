#pragma once

#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "support/wait_until.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail::test_support {

// Every pool job queued before this call has finished once it returns true: one job per pool
// thread, each waiting until all of them run, can only all run once the jobs ahead of them are
// done. What those jobs posted back is still to run on its own thread.
[[nodiscard]] inline bool settle_blocking_worker_pool(AgentIpcBlockingWorkerPool &pool, int wait_ms)
{
    constexpr int threads = AgentIpcBlockingWorkerPool::kThreads;
    struct Latch
    {
        std::mutex mutex;
        std::condition_variable all_in;
        int running = 0;
    };
    const auto latch = std::make_shared<Latch>();
    for (int i = 0; i < threads; ++i) {
        const bool queued = pool.enqueue([latch, wait_ms] {
            std::unique_lock lock(latch->mutex);
            if (++latch->running == threads)
                latch->all_in.notify_all();
            latch->all_in.wait_for(lock, std::chrono::milliseconds(wait_ms),
                [&] { return latch->running >= threads; });
        });
        if (!queued)
            return false;
    }
    return vf::test_support::wait_until(
        [&] {
            const std::lock_guard lock(latch->mutex);
            return latch->running >= threads;
        },
        wait_ms);
}

} // namespace vorlen::desktop::agent_detail::test_support
