#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

namespace vorlen::native {

class TransferResources;

// Refreshes the governor's host-memory record from a low-priority thread of its own.
class TransferMemorySampler
{
public:
    // Throws std::invalid_argument when built off the governor's thread, with an interval
    // below 1 ms, or for a closed governor.
    TransferMemorySampler(TransferResources &governor, std::shared_ptr<std::atomic_bool> stop,
                          int interval_ms);
    ~TransferMemorySampler();
    TransferMemorySampler(const TransferMemorySampler &) = delete;
    TransferMemorySampler &operator=(const TransferMemorySampler &) = delete;

    bool start();
    bool stop();

    struct Record
    {
        std::function<void()> refresh;
        std::function<void()> invalidate;
        std::shared_ptr<std::atomic_bool> stop;
        int interval_ms = 1000;
    };

private:
    std::mutex mutex_;
    QThread *owner_thread_ = nullptr;
    QThread *thread_ = nullptr;
    QObject *worker_ = nullptr;
    std::shared_ptr<Record> record_;
};

} // namespace vorlen::native
