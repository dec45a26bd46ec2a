#pragma once

#include <QJsonObject>

#include <cstdint>
#include <memory>
#include <mutex>

namespace vorlen::desktop::agent_detail {

// One published snapshot; never changed after construction, shared by every reader.
struct AgentIpcSnapshotCache
{
    std::int64_t sequence = 0;
    QJsonObject snapshot;
};

// The latest snapshot for threads that must not wait for the runtime thread (the IPC
// control thread answers agent.status from here).
class AgentIpcSnapshotStore
{
public:
    // Empty before the first publish.
    std::shared_ptr<const AgentIpcSnapshotCache> load() const;
    // The last call wins; sequences are ordered by the one publisher, not checked here.
    void publish(std::int64_t sequence, const QJsonObject &snapshot);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const AgentIpcSnapshotCache> current_;
};

} // namespace vorlen::desktop::agent_detail
