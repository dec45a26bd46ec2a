#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;
class QTimer;

namespace vorlen::native {

class TransferResources;

// Refreshes the governor's host-memory record from a low-priority thread of its own.
class TransferMemorySampler
{
public:
    // Throws std::invalid_argument when built off the governor's thread, with an interval
    // below 1 ms, or for a closed governor.
    // With `rest_while_idle`, the periodic sampling stops while no transfer holds or awaits
    // memory and starts again at the governor's next memory request.
    TransferMemorySampler(TransferResources &governor, std::shared_ptr<std::atomic_bool> stop,
                          int interval_ms, bool rest_while_idle = false);
    ~TransferMemorySampler();
    TransferMemorySampler(const TransferMemorySampler &) = delete;
    TransferMemorySampler &operator=(const TransferMemorySampler &) = delete;

    bool start();
    bool stop();
    // Whether the periodic timer runs; asks the sampling thread. For tests.
    bool periodic_sampling_active();

    struct Record
    {
        std::function<void()> refresh;
        std::function<void()> invalidate;
        std::shared_ptr<std::atomic_bool> stop;
        int interval_ms = 1000;
        std::function<bool()> park; // empty: never rests
        // The sampling thread's worker, null while none runs; a resume posts to it.
        std::mutex worker_mutex;
        QObject *worker = nullptr;
        // Made and used on the sampling thread; stop() clears it once that thread has ended,
        // an order the thread's end gives but that a race checker cannot see through Qt.
        std::atomic<QTimer *> timer = nullptr;
    };

private:
    TransferResources *governor_ = nullptr;
    std::mutex mutex_;
    QThread *owner_thread_ = nullptr;
    QThread *thread_ = nullptr;
    QObject *worker_ = nullptr;
    std::shared_ptr<Record> record_;
};

} // namespace vorlen::native
