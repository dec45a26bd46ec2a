#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>
#include <utility>

namespace vorlen::native {

// Lets any thread post a call to a Qt object living on another thread. A guarded pointer alone
// cannot: the object may be freed between reading the pointer and posting. Here the object's
// destruction waits for a post in progress, and nothing is posted once it has begun, so a posted
// call is always in the object's queue before its destructor discards that queue.
class CloudOwnerWatch
{
public:
    // The one watch of `owner`, shared by every caller; call it while `owner` is alive.
    static std::shared_ptr<CloudOwnerWatch> of(QObject *owner);

    // Only to compare with; never dereferenced, and may name a destroyed object.
    const QObject *address() const { return address_; }
    bool alive() const;

    // Queues `call` on the owner's thread with the owner as context; false, and `call` destroyed,
    // once the owner's destruction has begun. A posted call is dropped unrun with its owner. The
    // caller keeps its own reference to whatever releasing takes a lock, so that destroying
    // `call` here, or with the owner, never releases it under a lock.
    template <typename Call>
    bool post(Call &&call)
    {
        std::lock_guard guard(mutex_);
        if (owner_.isNull())
            return false;
        before_post();
        QMetaObject::invokeMethod(owner_.data(), std::forward<Call>(call), Qt::QueuedConnection);
        return true;
    }

    explicit CloudOwnerWatch(QObject *owner);
    CloudOwnerWatch(const CloudOwnerWatch &) = delete;
    CloudOwnerWatch &operator=(const CloudOwnerWatch &) = delete;

private:
    void owner_destroyed();
    static void before_post();

    mutable std::mutex mutex_;
    // Cleared under the mutex by the destruction watch; guarded as well, so an owner whose
    // destruction signal was disconnected still reads as gone once it is freed.
    QPointer<QObject> owner_;
    const QObject *const address_;
};

} // namespace vorlen::native
