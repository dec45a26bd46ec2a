#include "native_relay/cloud/cloud_segment_scheduler.h"

#include <algorithm>

namespace vorlen::native {

CloudSegmentScheduler::Lease::Lease(CloudSegmentScheduler *scheduler)
    : scheduler_(scheduler)
{
}

CloudSegmentScheduler::Lease::~Lease()
{
    scheduler_->release();
}

CloudSegmentScheduler &CloudSegmentScheduler::instance()
{
    static CloudSegmentScheduler scheduler(kSegmentCapacity);
    return scheduler;
}

CloudSegmentScheduler &CloudSegmentScheduler::requests()
{
    static CloudSegmentScheduler scheduler(kRequestCapacity);
    return scheduler;
}

CloudSegmentScheduler &CloudSegmentScheduler::authorizations(bool parallel)
{
    static CloudSegmentScheduler serial(1);
    static CloudSegmentScheduler concurrent(kParallelAuthorizationCapacity);
    return parallel ? concurrent : serial;
}

CloudSegmentScheduler::CloudSegmentScheduler(std::uint32_t capacity)
    : capacity_(std::max<std::uint32_t>(1, capacity))
{
}

CloudSegmentScheduler::~CloudSegmentScheduler()
{
    // Waiting callbacks may capture leases of this scheduler; destroy them unlocked.
    std::deque<Request> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(pending_);
    }
}

void CloudSegmentScheduler::acquire(QObject *owner, Callback callback)
{
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(Request{CloudOwnerWatch::of(owner), std::move(callback)});
    }
    pump();
}

void CloudSegmentScheduler::remove(QObject *owner)
{
    if (owner == nullptr)
        return;
    std::deque<Request> removed;
    {
        std::lock_guard lock(mutex_);
        std::deque<Request> kept;
        for (auto &request : pending_) {
            if (request.owner && request.owner->address() == owner)
                removed.push_back(std::move(request));
            else
                kept.push_back(std::move(request));
        }
        pending_.swap(kept);
    }
}

void CloudSegmentScheduler::timed_out()
{
    std::lock_guard lock(mutex_);
    capacity_ = std::max<std::uint32_t>(1, capacity_ / 2);
}

bool CloudSegmentScheduler::idle()
{
    return instance().is_idle();
}

void CloudSegmentScheduler::reset_capacity()
{
    requests().restore_capacity(kRequestCapacity);
}

bool CloudSegmentScheduler::is_idle() const
{
    std::lock_guard lock(mutex_);
    return active_ == 0 && pending_.empty();
}

bool CloudSegmentScheduler::restore_capacity(std::uint32_t capacity)
{
    std::lock_guard lock(mutex_);
    if (active_ != 0 || !pending_.empty())
        return false;
    capacity_ = std::max<std::uint32_t>(1, capacity);
    return true;
}

std::uint32_t CloudSegmentScheduler::capacity() const
{
    std::lock_guard lock(mutex_);
    return capacity_;
}

std::uint32_t CloudSegmentScheduler::active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

void CloudSegmentScheduler::release()
{
    {
        std::lock_guard lock(mutex_);
        --active_;
    }
    pump();
}

void CloudSegmentScheduler::pump()
{
    for (;;) {
        std::unique_lock lock(mutex_);
        if (active_ >= capacity_ || pending_.empty())
            return;
        Request request = std::move(pending_.front());
        pending_.pop_front();
        if (!request.owner || !request.owner->alive()) {
            // The callback's captures may hold leases: destroy them outside the lock.
            lock.unlock();
            continue;
        }
        const CloudOwnerWatch *owner = request.owner.get();

        // An owner just served goes behind every other owner still waiting.
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [owner](const Request &r) { return r.owner.get() == owner; });
        if (same != pending_.end()) {
            auto last_other = std::find_if(pending_.rbegin(), pending_.rend(), [owner](const Request &r) {
                return r.owner.get() != owner;
            });
            if (last_other != pending_.rend()) {
                auto end = last_other.base(); // one past the last other-owner request
                if (end - same > 0)
                    std::stable_partition(same, end, [owner](const Request &r) {
                        return r.owner.get() != owner;
                    });
            }
        }

        ++active_;
        auto lease = std::make_shared<Lease>(this);
        // Refused when the owner began to go since the check above, or dropped with it later:
        // either way the lease goes with the call, freeing the slot once ours goes below.
        request.owner->post(
            [callback = std::move(request.callback), lease]() mutable { callback(std::move(lease)); });
        lock.unlock();
        // Our reference may be the last one if the owner's thread already ran the grant.
        lease.reset();
    }
}

} // namespace vorlen::native
