#pragma once

#include "native_relay/cloud/cloud_owner_watch.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::native {

// Process-wide download slots shared by every receiving job: at most `capacity` segment fetches
// at a time, split fairly between the registered receivers, each grant and limit delivered on
// the receiver owner's own thread.
class CloudDownloadScheduler
{
public:
    class Lease;
    using Grant = std::function<void(std::shared_ptr<Lease>)>;
    using Notify = std::function<void(unsigned)>;

    // One receiving job's registration. Its fields belong to the scheduler's mutex.
    class Receiver
    {
    public:
        Receiver(std::shared_ptr<CloudOwnerWatch> owner, Notify notify)
            : owner_(std::move(owner))
            , notify_(std::move(notify))
        {
        }

    private:
        friend class CloudDownloadScheduler;
        std::shared_ptr<CloudOwnerWatch> owner_;
        Notify notify_;
        std::uint32_t granted_ = 0;
        bool accepting_ = true;
    };

    // Holding it is holding the slot; the last copy to go gives it back, on any thread.
    class Lease
    {
    public:
        Lease(CloudDownloadScheduler *scheduler, std::shared_ptr<Receiver> receiver);
        ~Lease();
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

    private:
        CloudDownloadScheduler *scheduler_;
        std::shared_ptr<Receiver> receiver_;
    };

    static constexpr std::uint32_t kSlotCapacity = 16;

    static CloudDownloadScheduler &instance();

    // A scheduler of its own, for unit tests; capacity 0 is taken as 1. One receiver may use
    // every slot; once several are registered, each may hold half of them.
    explicit CloudDownloadScheduler(std::uint32_t capacity);
    ~CloudDownloadScheduler();
    CloudDownloadScheduler(const CloudDownloadScheduler &) = delete;
    CloudDownloadScheduler &operator=(const CloudDownloadScheduler &) = delete;

    // Registers an accepting receiver and tells every receiver the new limit. Null without an
    // owner.
    std::shared_ptr<Receiver> add(QObject *owner, Notify notify);
    // How many leases one receiver may hold, and so how far ahead it may fetch.
    unsigned prefetch_limit() const;
    // Queues a slot request; `front` puts it ahead of the receiver's own waiting requests but
    // behind every other receiver's. A receiver that no longer accepts is dropped unanswered.
    void acquire(const std::shared_ptr<Receiver> &receiver, Grant grant, bool front = false);
    // Stops the receiver: its waiting requests go without their grants being called and the
    // others learn the new limit. Leases it holds stay until released.
    void remove(const std::shared_ptr<Receiver> &receiver);

    // For tests.
    std::uint32_t active() const;
    std::uint32_t granted(const std::shared_ptr<Receiver> &receiver) const;
    // A receiver's leases out and how many receivers are registered, read at one instant.
    struct Share
    {
        std::uint32_t granted = 0;
        std::size_t registered = 0;
    };
    Share share(const std::shared_ptr<Receiver> &receiver) const;
    std::size_t pending() const;

private:
    struct Pending
    {
        std::shared_ptr<Receiver> receiver;
        Grant grant;
    };

    unsigned limit_locked() const;
    void notify_locked();
    void release(Receiver &receiver);
    void pump();

    mutable std::mutex mutex_;
    const std::uint32_t capacity_;
    std::uint32_t active_ = 0;
    std::vector<std::shared_ptr<Receiver>> receivers_;
    std::deque<Pending> pending_;
};

} // namespace vorlen::native
