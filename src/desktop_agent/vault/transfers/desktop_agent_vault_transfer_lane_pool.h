#pragma once

#include <QJsonObject>

#include <functional>
#include <memory>

class QObject;
class QThread;

namespace vorlen::desktop::vault {
class VaultTransferWorker;
}

namespace vorlen::desktop::agent_detail {

// Threads ("lanes", as many as vault transfers may run at once) that run vault transfer
// workers, one worker per lane at a time.
// It keeps no queue of its own: `start` takes the first free lane or refuses, and the caller
// keeps its queue; only `startBehind` lets a few brief workers wait on a lane behind another. A
// lane stays busy until `release` of its last worker. Used from the owning thread only;
// the one call that reaches a lane is the worker's thread-safe `cancel`.
class AgentVaultTransferLanePool
{
public:
    // The most lanes a pool runs: the most vault transfers the configuration allows at once.
    static constexpr int kMaxLanes = 32;
    // The most brief workers a pool lets wait behind the running one on each lane.
    static constexpr int kMaxBriefBehind = 4;
    // Clamped to 1..kMaxLanes lanes, each started at once at low priority; `brief_behind`
    // (clamped to 1..kMaxBriefBehind) brief workers may wait behind each lane's running one.
    explicit AgentVaultTransferLanePool(int lane_count, int brief_behind = 1);
    ~AgentVaultTransferLanePool();
    AgentVaultTransferLanePool(const AgentVaultTransferLanePool &) = delete;
    AgentVaultTransferLanePool &operator=(const AgentVaultTransferLanePool &) = delete;

    // Moves a parentless worker of the calling thread to the first free lane and queues its
    // `start` there. False for a null worker, after `stop` and while every lane is busy; then
    // nothing changed. A worker still alive when its lane ends is deleted with it.
    [[nodiscard]] bool start(vault::VaultTransferWorker *worker);
    // For a brief worker (a small one-block upload): as `start`, and while every lane is busy,
    // queues it on the lane holding the fewest workers of those that hold only brief ones and
    // have room behind. It starts there once the runs before it have returned, without waiting
    // for this thread to hand the lane on. Until `release` of each, the lane holds them all.
    [[nodiscard]] bool startBehind(vault::VaultTransferWorker *worker);
    // Whether `startBehind` would take a worker now.
    [[nodiscard]] bool hasRoomBehind() const;
    // Frees the lane of that worker; a worker the pool does not hold is ignored. When it leaves
    // no lane busy and none is busy again a second later, every lane closes its kept state
    // connection in its turn.
    void release(QObject *worker);

    [[nodiscard]] int capacity() const;
    // How many brief workers may wait behind each lane's running one.
    [[nodiscard]] int briefBehind() const;
    [[nodiscard]] int busyCount() const;
    [[nodiscard]] bool hasAvailableLane() const;
    // "capacity", "busy" and "available".
    [[nodiscard]] QJsonObject snapshot() const;

    // Cancels every running worker and asks every lane to stop; waits for nothing, and
    // `start` still accepts.
    void requestShutdown();
    // Ends and deletes every lane, waiting for each as long as it takes: `timeout_ms` (negative:
    // none) only decides when a warning names a slow lane. Runs once; `start` refuses after it.
    void stop(int timeout_ms);
    // The same, calling `while_waiting` every millisecond of the waits: the transfer governor
    // of the waiting thread keeps delivering what the stopping workers wait for.
    void stop(int timeout_ms, const std::function<void()> &while_waiting);

private:
    void place(vault::VaultTransferWorker *worker, QThread *lane);
    [[nodiscard]] QThread *lane_with_room_behind() const;

    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace vorlen::desktop::agent_detail
