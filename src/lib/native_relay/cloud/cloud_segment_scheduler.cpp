#include "native_relay/cloud/cloud_segment_scheduler.h"

#include <QMetaObject>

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
        pending_.push_back(Request{QPointer<QObject>(owner), std::move(callback)});
    }
    pump();
}

void CloudSegmentScheduler::remove(QObject *owner)
{
    std::deque<Request> removed;
    {
        std::lock_guard lock(mutex_);
        std::deque<Request> kept;
        for (auto &request : pending_) {
            if (request.owner.data() == owner && owner != nullptr)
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
        QObject *owner = request.owner.data();
        if (owner == nullptr) {
            // The callback's captures may hold leases: destroy them outside the lock.
            lock.unlock();
            continue;
        }

        // An owner just served goes behind every other owner still waiting.
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [owner](const Request &r) { return r.owner.data() == owner; });
        if (same != pending_.end()) {
            auto last_other = std::find_if(pending_.rbegin(), pending_.rend(), [owner](const Request &r) {
                return r.owner.data() != owner;
            });
            if (last_other != pending_.rend()) {
                auto end = last_other.base(); // one past the last other-owner request
                if (end - same > 0)
                    std::stable_partition(same, end, [owner](const Request &r) {
                        return r.owner.data() != owner;
                    });
            }
        }

        ++active_;
        auto lease = std::make_shared<Lease>(this);
        // A posted call dropped with its destroyed owner drops the lease, freeing the slot.
        QMetaObject::invokeMethod(
            owner,
            [callback = std::move(request.callback), lease]() mutable { callback(std::move(lease)); },
            Qt::QueuedConnection);
        lock.unlock();
        // Our reference may be the last one if the owner's thread already ran the grant.
        lease.reset();
    }
}

} // namespace vorlen::native
