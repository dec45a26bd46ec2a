#pragma once

#include "native_relay/files/transfer_source_hash.h"

#include <chrono>
#include <memory>
#include <thread>

namespace vorlen::native {

// One source hash driven to its end on a thread of its own, so it keeps moving while the thread
// that started it is busy or waits on something else. The request's governor, stop record, gate
// and progress callback are used from that thread. An interruption of the starting thread (which
// must outlive this object) stops the hash as it would there. The memory-wait notifier is never
// called: the state shows through waiting_for_memory() instead.
class TransferSourceHashThread
{
public:
    explicit TransferSourceHashThread(TransferSourceHashRequest request);
    // An unfinished hash is cancelled; returns once its thread and stages have ended.
    ~TransferSourceHashThread();
    TransferSourceHashThread(const TransferSourceHashThread &) = delete;
    TransferSourceHashThread &operator=(const TransferSourceHashThread &) = delete;

    bool finished() const;
    bool waiting_for_memory() const;
    // Waits at most `limit` for the end, serving the governor when it lives on the calling
    // thread (its stages are dispatched there); true once finished.
    bool wait_for(std::chrono::milliseconds limit) const;
    // The operation's result once finished; throws what the operation threw, or
    // std::logic_error before the end.
    TransferSourceHashResult result() const;

private:
    struct Shared;
    std::shared_ptr<Shared> s;
    std::weak_ptr<TransferResources> governor;
    std::thread thread;
};

} // namespace vorlen::native
