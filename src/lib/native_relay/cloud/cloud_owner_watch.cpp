#include "native_relay/cloud/cloud_owner_watch.h"
#include "native_relay/cloud/cloud_owner_watch_testing.h"

#include <functional>
#include <unordered_map>

namespace vorlen::native {
namespace {

struct Registry
{
    std::mutex mutex;
    // Live owners only: a destroyed owner's entry goes before its address can be reused.
    std::unordered_map<const QObject *, std::weak_ptr<CloudOwnerWatch>> watches;
};

Registry &registry()
{
    // Never destroyed: owners and the process-wide schedulers may still go during exit.
    static auto *instance = new Registry;
    return *instance;
}

std::function<void()> &post_hook()
{
    static std::function<void()> hook;
    return hook;
}

std::function<void()> &destroy_hook()
{
    static std::function<void()> hook;
    return hook;
}

} // namespace

namespace detail {

void set_owner_watch_post_hook(std::function<void()> hook)
{
    post_hook() = std::move(hook);
}

void set_owner_watch_destroy_hook(std::function<void()> hook)
{
    destroy_hook() = std::move(hook);
}

} // namespace detail

CloudOwnerWatch::CloudOwnerWatch(QObject *owner)
    : owner_(owner)
    , address_(owner)
{
}

std::shared_ptr<CloudOwnerWatch> CloudOwnerWatch::of(QObject *owner)
{
    if (owner == nullptr)
        return nullptr;
    Registry &shared = registry();
    std::lock_guard guard(shared.mutex);
    auto &entry = shared.watches[owner];
    if (auto existing = entry.lock(); existing && existing->alive())
        return existing;
    auto watch = std::make_shared<CloudOwnerWatch>(owner);
    entry = watch;
    // Direct, so it runs inside the owner's destructor, before its posted calls are discarded.
    // The connection keeps the watch alive as long as the owner.
    QObject::connect(owner, &QObject::destroyed, [watch] { watch->owner_destroyed(); });
    return watch;
}

bool CloudOwnerWatch::alive() const
{
    std::lock_guard guard(mutex_);
    return !owner_.isNull();
}

void CloudOwnerWatch::owner_destroyed()
{
    {
        // Waits for a post in progress, which so lands in the queue the destructor discards;
        // none starts after this.
        std::unique_lock guard(mutex_, std::try_to_lock);
        if (!guard.owns_lock()) {
            if (const auto &hook = destroy_hook())
                hook();
            guard.lock();
        }
        owner_ = nullptr;
    }
    Registry &shared = registry();
    std::lock_guard guard(shared.mutex);
    const auto found = shared.watches.find(address_);
    if (found != shared.watches.end() && found->second.lock().get() == this)
        shared.watches.erase(found);
}

void CloudOwnerWatch::before_post()
{
    if (const auto &hook = post_hook())
        hook();
}

} // namespace vorlen::native
