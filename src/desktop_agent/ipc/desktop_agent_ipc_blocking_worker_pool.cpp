#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"

#include "core/desktop_diagnostics.h"
#include "native_client/serialized_http_client.h"

#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <mutex>
#include <set>

namespace vorlen::desktop::agent_detail {

struct AgentIpcBlockingWorkerPool::Impl
{
    QThreadPool pool;
    std::atomic_bool stopping{false};
    // Threads running a job, so stop can end the waits they are in.
    std::mutex running_mutex;
    std::set<QThread *> running;

    void abort_running_waits()
    {
        const std::lock_guard<std::mutex> lock(running_mutex);
        // Ends every event loop such a thread waits in, now and later: a network wait
        // returns at once and its request is aborted; the serialized client's waits, which
        // are no event loop, end the same way. Disk and keychain calls do not wait in an
        // event loop, so they finish and nothing they write is cut short.
        for (QThread *thread : running) {
            thread->quit();
            native::SerializedHttpClient::end_waits_of(thread);
        }
    }
};

namespace {

class BlockingJob final : public QRunnable
{
public:
    BlockingJob(AgentIpcBlockingWorkerPool::Impl &pool, std::function<void()> job)
        : pool_(pool)
        , job_(std::move(job))
    {
        setAutoDelete(true);
    }

    void run() override
    {
        // A job still queued when stop began is dropped with whatever it captured.
        QThread *thread = QThread::currentThread();
        {
            const std::lock_guard<std::mutex> lock(pool_.running_mutex);
            if (pool_.stopping.load())
                return;
            pool_.running.insert(thread);
        }
        job_();
        const std::lock_guard<std::mutex> lock(pool_.running_mutex);
        pool_.running.erase(thread);
    }

private:
    AgentIpcBlockingWorkerPool::Impl &pool_;
    std::function<void()> job_;
};

} // namespace

AgentIpcBlockingWorkerPool::AgentIpcBlockingWorkerPool()
    : d(std::make_unique<Impl>())
{
    d->pool.setMaxThreadCount(kThreads);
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
    d->pool.start(new BlockingJob(*d, std::move(job)), 0);
    return true;
}

void AgentIpcBlockingWorkerPool::stop(int wait_ms)
{
    {
        const std::lock_guard<std::mutex> lock(d->running_mutex);
        if (d->stopping.exchange(true))
            return;
    }
    d->abort_running_waits();
    if (!d->pool.waitForDone(wait_ms)) {
        VF_LOG_WARNING("desktop_agent ipc_blocking_workers_stop_timeout");
        d->pool.waitForDone(-1);
    }
}

} // namespace vorlen::desktop::agent_detail
