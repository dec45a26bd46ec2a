/*
 * Hands out a bounded number of download slots among receivers, with one mutex guarding the
 * counters, the receiver list and the queue. Requests wait in `pending_` until `pump` turns them
 * into leases posted to the receiver's owner; adding, acquiring, removing and releasing go on to
 * pump once they have dropped the lock. A slot comes back when the last copy of its lease goes,
 * which enters the scheduler again through `release`, so leases and grants must be destroyed with
 * the mutex free.
 */
#include "native_relay/cloud/cloud_download_scheduler.h"

#include <algorithm>

namespace vorlen::native {

CloudDownloadScheduler::Lease::Lease(CloudDownloadScheduler *scheduler,
                                     std::shared_ptr<Receiver> receiver)
    : scheduler_(scheduler)
    , receiver_(std::move(receiver))
{
}

CloudDownloadScheduler::Lease::~Lease()
{
    // Takes the scheduler's mutex, and reaches it by a plain pointer, so the scheduler has to
    // outlive its leases.
    scheduler_->release(*receiver_);
}

CloudDownloadScheduler &CloudDownloadScheduler::instance()
{
    static CloudDownloadScheduler scheduler(kSlotCapacity);
    return scheduler;
}

CloudDownloadScheduler::CloudDownloadScheduler(std::uint32_t capacity)
    : capacity_(std::max<std::uint32_t>(1, capacity))
{
}

CloudDownloadScheduler::~CloudDownloadScheduler()
{
    // Waiting grants may capture leases of this scheduler; destroy them unlocked.
    std::deque<Pending> dropped;
    {
        std::lock_guard lock(mutex_);
        // With the queue emptied first, a lease freed by these grants finds nothing to start when
        // its release pumps.
        dropped.swap(pending_);
    }
}

unsigned CloudDownloadScheduler::limit_locked() const
{
    // With 16 slots a lone receiver may hold 16 and each of several 8; with 1 slot the half would
    // be 0 and is raised to 1. Three receivers at 8 would exceed 16, so `pump` checks the capacity
    // as well.
    return receivers_.size() <= 1 ? capacity_ : std::max<std::uint32_t>(1, capacity_ / 2);
}

unsigned CloudDownloadScheduler::prefetch_limit() const
{
    std::lock_guard lock(mutex_);
    return limit_locked();
}

void CloudDownloadScheduler::notify_locked()
{
    const unsigned limit = limit_locked();
    for (const auto &receiver : receivers_) {
        // Callback and limit are captured by value, so each change posts its own number even if
        // another follows closely.
        if (receiver->owner_ && receiver->notify_)
            receiver->owner_->post([notify = receiver->notify_, limit] { notify(limit); });
    }
}

std::shared_ptr<CloudDownloadScheduler::Receiver> CloudDownloadScheduler::add(QObject *owner,
                                                                              Notify notify)
{
    auto watch = CloudOwnerWatch::of(owner);
    if (!watch)
        return nullptr;
    auto receiver = std::make_shared<Receiver>(std::move(watch), std::move(notify));
    {
        std::lock_guard lock(mutex_);
        receivers_.push_back(receiver);
        notify_locked();
    }
    pump();
    return receiver;
}

void CloudDownloadScheduler::acquire(const std::shared_ptr<Receiver> &receiver, Grant grant,
                                     bool front)
{
    if (!receiver)
        return;
    {
        std::unique_lock lock(mutex_);
        if (!receiver->accepting_) {
            lock.unlock();
            return; // `grant` goes unlocked with this frame
        }
        auto at = pending_.end();
        // For a queue of A1, B1, B2 a front request of B lands between A1 and B1. If B has nothing
        // waiting, the search gives the end and the request is simply appended.
        if (front)
            at = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
                return p.receiver == receiver;
            });
        pending_.insert(at, Pending{receiver, std::move(grant)});
    }
    pump();
}

void CloudDownloadScheduler::remove(const std::shared_ptr<Receiver> &receiver)
{
    if (!receiver)
        return;
    std::vector<Pending> removed;
    {
        std::lock_guard lock(mutex_);
        receiver->accepting_ = false;
        std::deque<Pending> kept;
        for (auto &request : pending_) {
            if (request.receiver == receiver)
                removed.push_back(std::move(request));
            else
                kept.push_back(std::move(request));
        }
        pending_.swap(kept);
        // Erased before notifying, so the limit counts only those left: when one of two goes, the
        // other learns 16 instead of 8.
        std::erase(receivers_, receiver);
        notify_locked();
    }
    pump();
    // `removed` goes here, unlocked: its grants are never called.
}

std::uint32_t CloudDownloadScheduler::active() const
{
    std::lock_guard lock(mutex_);
    return active_;
}

std::uint32_t CloudDownloadScheduler::granted(const std::shared_ptr<Receiver> &receiver) const
{
    std::lock_guard lock(mutex_);
    return receiver ? receiver->granted_ : 0;
}

CloudDownloadScheduler::Share
CloudDownloadScheduler::share(const std::shared_ptr<Receiver> &receiver) const
{
    std::lock_guard lock(mutex_);
    return Share{receiver ? receiver->granted_ : 0, receivers_.size()};
}

std::size_t CloudDownloadScheduler::pending() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void CloudDownloadScheduler::release(Receiver &receiver)
{
    {
        std::lock_guard lock(mutex_);
        --active_;
        --receiver.granted_;
    }
    // Runs after the block above has unlocked, because `pump` locks the same non-recursive mutex.
    pump();
}

void CloudDownloadScheduler::pump()
{
    // Each turn grants at most one request and takes the lock afresh, so that its lease can be let
    // go unlocked in between.
    for (;;) {
        std::unique_lock lock(mutex_);
        if (active_ >= capacity_ || pending_.empty())
            return;
        const unsigned limit = limit_locked();
        // A receiver at its share, or whose owner is gone, waits; the first other one goes.
        const auto chosen = std::find_if(pending_.begin(), pending_.end(), [&](const Pending &p) {
            const Receiver &r = *p.receiver;
            return r.accepting_ && r.owner_ && r.owner_->alive() && r.granted_ < limit;
        });
        if (chosen == pending_.end())
            return;
        Pending request = std::move(*chosen);
        const auto next = pending_.erase(chosen);
        const std::shared_ptr<Receiver> receiver = request.receiver;

        // A receiver just served goes behind every other receiver still waiting.
        const auto same = std::find_if(next, pending_.end(),
                                       [&](const Pending &p) { return p.receiver == receiver; });
        // From A1, A2, B1, A3, C1 with A1 chosen, the queue becomes B1, C1, A2, A3. The stable
        // form keeps each receiver's own requests in order.
        std::stable_partition(same, pending_.end(),
                              [&](const Pending &p) { return p.receiver != receiver; });

        // Both counts rise under the lock before the lease exists; its destructor lowers them
        // again, so a refused post leaves them balanced.
        ++active_;
        ++receiver->granted_;
        auto lease = std::make_shared<Lease>(this, receiver);
        // Refused when the owner began to go since the check above, or dropped with it later:
        // either way the lease goes with the call, freeing the slot once ours goes below.
        receiver->owner_->post(
            [grant = std::move(request.grant), lease]() mutable { grant(std::move(lease)); });
        // Must come before the reset: the last reference going runs `release`, which would
        // deadlock on a mutex still held here.
        lock.unlock();
        // Our reference may be the last one if the owner's thread already ran the grant.
        lease.reset();
    }
}

} // namespace vorlen::native
