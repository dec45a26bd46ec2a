#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"

#include "core/desktop_diagnostics.h"

#include <QRunnable>
#include <QThreadPool>

#include <atomic>

namespace vorlen::desktop::agent_detail {

struct AgentIpcBlockingWorkerPool::Impl
{
    QThreadPool pool;
    std::atomic_bool stopping{false};
};

namespace {

class BlockingJob final : public QRunnable
{
public:
    BlockingJob(const std::atomic_bool &stopping, std::function<void()> job)
        : stopping_(stopping)
        , job_(std::move(job))
    {
        setAutoDelete(true);
    }

    void run() override
    {
        // A job still queued when stop began is dropped with whatever it captured.
        if (!stopping_.load())
            job_();
    }

private:
    const std::atomic_bool &stopping_;
    std::function<void()> job_;
};

} // namespace

AgentIpcBlockingWorkerPool::AgentIpcBlockingWorkerPool()
    : d(std::make_unique<Impl>())
{
    d->pool.setMaxThreadCount(4);
    d->pool.setExpiryTimeout(-1);
}

AgentIpcBlockingWorkerPool::~AgentIpcBlockingWorkerPool()
{
    stop(1500);
}

bool AgentIpcBlockingWorkerPool::enqueue(std::function<void()> job)
{
    if (!job || d->stopping.load())
        return false;
    d->pool.start(new BlockingJob(d->stopping, std::move(job)), 0);
    return true;
}

void AgentIpcBlockingWorkerPool::stop(int wait_ms)
{
    if (d->stopping.exchange(true))
        return;
    if (!d->pool.waitForDone(wait_ms)) {
        VF_LOG_WARNING("desktop_agent ipc_blocking_workers_stop_timeout");
        d->pool.waitForDone(-1);
    }
}

} // namespace vorlen::desktop::agent_detail
