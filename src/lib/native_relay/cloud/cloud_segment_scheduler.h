#pragma once

#include "native_relay/cloud/cloud_owner_watch.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vorlen::native {

// Process-wide admission of cloud upload work: at most `capacity` leases at a time, first come
// first served while rotating between owners, each grant delivered on the owner's own thread.
class CloudSegmentScheduler
{
public:
    // Holding any copy keeps the slot taken; the last copy to go releases it, on any thread.
    class Lease
    {
    public:
        explicit Lease(CloudSegmentScheduler *scheduler);
        ~Lease();
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

    private:
        CloudSegmentScheduler *scheduler_;
    };

    using Callback = std::function<void(std::shared_ptr<Lease>)>;

    static constexpr std::uint32_t kSegmentCapacity = 16;
    static constexpr std::uint32_t kRequestCapacity = 16;
    static constexpr std::uint32_t kParallelAuthorizationCapacity = 16;

    // The four shared schedulers: segments, service exchanges, and serial or parallel
    // authorizations.
    static CloudSegmentScheduler &instance();
    static CloudSegmentScheduler &requests();
    static CloudSegmentScheduler &authorizations(bool parallel);

    // A scheduler of its own, for unit tests; capacity 0 is taken as 1.
    explicit CloudSegmentScheduler(std::uint32_t capacity);
    ~CloudSegmentScheduler();
    CloudSegmentScheduler(const CloudSegmentScheduler &) = delete;
    CloudSegmentScheduler &operator=(const CloudSegmentScheduler &) = delete;

    // Queues a request; the callback runs later by a queued call on the owner's thread, never
    // inside this call, and never once the owner is destroyed.
    void acquire(QObject *owner, Callback callback);
    // Drops every waiting request of the owner; leases already granted or posted stay.
    void remove(QObject *owner);
    // Halves the capacity, never below 1; granted leases are never revoked.
    void timed_out();

    // The segment scheduler has no lease out and no request waiting.
    static bool idle();
    // Gives the request scheduler back its full capacity when nothing holds or awaits it.
    static void reset_capacity();

    // The same two questions, of this scheduler; for tests.
    bool is_idle() const;
    bool restore_capacity(std::uint32_t capacity);
    std::uint32_t capacity() const;
    std::uint32_t active() const;

private:
    struct Request
    {
        // Reads as gone once the owner's destruction begins; one watch per owner, so it is
        // also the owner's identity for the turn-taking.
        std::shared_ptr<CloudOwnerWatch> owner;
        Callback callback;
    };

    void release();
    void pump();

    mutable std::mutex mutex_;
    std::uint32_t active_ = 0;
    std::uint32_t capacity_ = 1;
    std::deque<Request> pending_;
};

} // namespace vorlen::native
