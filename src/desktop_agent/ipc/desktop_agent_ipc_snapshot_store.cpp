#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_store.h"

namespace vorlen::desktop::agent_detail {

std::shared_ptr<const AgentIpcSnapshotCache> AgentIpcSnapshotStore::load() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

void AgentIpcSnapshotStore::publish(std::int64_t sequence, const QJsonObject &snapshot)
{
    auto next = std::make_shared<const AgentIpcSnapshotCache>(
        AgentIpcSnapshotCache{sequence, snapshot});
    std::shared_ptr<const AgentIpcSnapshotCache> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // `previous` is released here, outside the lock: a large document frees slowly.
}

} // namespace vorlen::desktop::agent_detail
