#pragma once

#include <functional>
#include <memory>

namespace vorlen::desktop::agent_detail {

// Four threads for the disk and network waits of request handlers, so the runtime thread
// never blocks. Jobs post their results back themselves and must catch their own exceptions.
class AgentIpcBlockingWorkerPool
{
public:
    static constexpr int kThreads = 4;

    AgentIpcBlockingWorkerPool();
    ~AgentIpcBlockingWorkerPool();
    AgentIpcBlockingWorkerPool(const AgentIpcBlockingWorkerPool &) = delete;
    AgentIpcBlockingWorkerPool &operator=(const AgentIpcBlockingWorkerPool &) = delete;

    // False for an empty job or once stop has begun; a refused job is never called.
    bool enqueue(std::function<void()> job);
    // Refuses new work, skips queued jobs, ends the network waits of running ones (their
    // requests fail as aborted) and waits for them: `wait_ms` first, then with a warning and
    // without limit. Only the first call waits.
    void stop(int wait_ms);

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
