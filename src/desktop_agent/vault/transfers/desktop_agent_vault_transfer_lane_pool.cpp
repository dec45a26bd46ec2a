#include "desktop_agent/vault/transfers/desktop_agent_vault_transfer_lane_pool.h"

#include "desktop_agent/vault/transfers/desktop_agent_vault_lane_state_store.h"
#include "native_relay/vault/vault_transfer_worker.h"

#include "core/desktop_diagnostics.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdint>

namespace vorlen::desktop::agent_detail {

namespace {

// How long a pool stays idle before its lanes close their kept connections: between two
// admissions every lane goes free for a moment, and each would open its connection again.
constexpr int kIdleConnectionReleaseMs = 1000;

// Lives on its lane and runs the workers handed to it there one after another, each from the
// lane's own event loop: a worker handed on while another runs a nested loop (a block's network
// wait) waits until that one's run has returned, instead of running inside it.
class LaneRunner : public QObject
{
public:
    void hand(const QPointer<vault::VaultTransferWorker> &worker)
    {
        waiting.push_back(worker);
        if (running)
            return;
        running = true;
        while (!waiting.isEmpty()) {
            const QPointer<vault::VaultTransferWorker> next = waiting.takeFirst();
            if (next)
                next->start();
        }
        running = false;
    }

private:
    QList<QPointer<vault::VaultTransferWorker>> waiting;
    bool running = false;
};

} // namespace

struct AgentVaultTransferLanePool::Impl
{
    QList<QThread *> lanes;
    // One object living on each lane, beside it in `lanes`: what the pool asks of a lane itself
    // (closing its kept connection) is queued to it.
    QList<QObject *> lane_contexts;
    QSet<QThread *> busy_lanes;
    // How many workers each busy lane holds: the one running and at most `brief_behind` queued
    // behind it.
    QHash<QThread *, int> workers_on_lane;
    QHash<QObject *, QThread *> lane_by_worker;
    // The workers started by `startBehind`: only behind one of them may another wait.
    QSet<QObject *> brief_workers;
    // How many of each lane's workers are brief.
    QHash<QThread *, int> brief_on_lane;
    int brief_behind = 1;
    bool stopped = false;
    // Counts the moments the last busy lane was freed: the lanes close their connections a
    // while after the latest of them, when none is busy again. A single shot of the calling
    // thread, not a timer member: the agent builds the pool on its main thread and uses it on
    // the runtime thread, where a timer of the main thread can neither start nor stop.
    std::shared_ptr<std::uint64_t> idle_round = std::make_shared<std::uint64_t>(0);
    // The typed handle `requestShutdown` cancels through; it reads null once a worker that
    // was never released has been deleted.
    QHash<QObject *, QPointer<vault::VaultTransferWorker>> workers;
};

AgentVaultTransferLanePool::AgentVaultTransferLanePool(int lane_count, int brief_behind)
    : d(std::make_unique<Impl>())
{
    d->brief_behind = std::clamp(brief_behind, 1, kMaxBriefBehind);
    const int count = std::clamp(lane_count, 1, kMaxLanes);
    for (int number = 1; number <= count; ++number) {
        auto *lane = new QThread;
        lane->setObjectName(QStringLiteral("VaultTransferLane-%1").arg(number));
        // Runs on the lane itself: its kept state connection closes before `wait` returns.
        QObject::connect(lane, &QThread::finished, lane, &release_lane_state_store, Qt::DirectConnection);
        auto *context = new LaneRunner;
        context->moveToThread(lane);
        QObject::connect(lane, &QThread::finished, context, &QObject::deleteLater);
        lane->start(QThread::LowPriority);
        d->lanes.append(lane);
        d->lane_contexts.append(context);
    }
}

AgentVaultTransferLanePool::~AgentVaultTransferLanePool()
{
    stop(1500);
}

bool AgentVaultTransferLanePool::start(vault::VaultTransferWorker *worker)
{
    if (!worker || d->stopped)
        return false;
    // A worker with a parent, or of another thread, cannot be moved: it would run here.
    if (worker->parent() || worker->thread() != QThread::currentThread()) {
        VF_LOG_WARNING("desktop_agent vault_transfer_lane_start_refused reason=not_movable");
        return false;
    }
    QThread *free_lane = nullptr;
    for (QThread *lane : std::as_const(d->lanes)) {
        if (lane && !d->busy_lanes.contains(lane)) {
            free_lane = lane;
            break;
        }
    }
    if (!free_lane)
        return false;
    place(worker, free_lane);
    return true;
}

bool AgentVaultTransferLanePool::startBehind(vault::VaultTransferWorker *worker)
{
    if (!start(worker)) {
        if (!worker || worker->parent() || worker->thread() != QThread::currentThread())
            return false;
        QThread *lane = lane_with_room_behind();
        if (!lane)
            return false;
        place(worker, lane);
    }
    // A worker placed before has moved to its lane, so both paths above refuse it again.
    d->brief_workers.insert(worker);
    d->brief_on_lane[d->lane_by_worker.value(worker)] += 1;
    return true;
}

QThread *AgentVaultTransferLanePool::lane_with_room_behind() const
{
    if (d->stopped)
        return nullptr;
    // Only behind brief workers: a long transfer would keep the ones waiting for as long.
    // The least loaded lane first: each then has as many waiting as the others when the runtime
    // thread is slow to hand on more.
    QThread *chosen = nullptr;
    int fewest = 0;
    for (QThread *lane : std::as_const(d->lanes)) {
        const int held = lane ? d->workers_on_lane.value(lane) : 0;
        if (held < 1 || held > d->brief_behind || d->brief_on_lane.value(lane) != held)
            continue;
        if (!chosen || held < fewest) {
            chosen = lane;
            fewest = held;
        }
    }
    return chosen;
}

bool AgentVaultTransferLanePool::hasRoomBehind() const
{
    return hasAvailableLane() || lane_with_room_behind() != nullptr;
}

void AgentVaultTransferLanePool::place(vault::VaultTransferWorker *worker, QThread *lane)
{
    d->busy_lanes.insert(lane);
    d->workers_on_lane[lane] += 1;
    d->lane_by_worker.insert(worker, lane);
    d->workers.insert(worker, worker);
    worker->moveToThread(lane);
    QObject::connect(lane, &QThread::finished, worker, &QObject::deleteLater);
    auto *runner = static_cast<LaneRunner *>(d->lane_contexts.at(d->lanes.indexOf(lane)));
    QMetaObject::invokeMethod(
        runner, [runner, guard = QPointer<vault::VaultTransferWorker>(worker)] { runner->hand(guard); },
        Qt::QueuedConnection);
}

void AgentVaultTransferLanePool::release(QObject *worker)
{
    const auto found = d->lane_by_worker.constFind(worker);
    if (found == d->lane_by_worker.cend())
        return;
    QThread *lane = found.value();
    if (--d->workers_on_lane[lane] <= 0) {
        d->workers_on_lane.remove(lane);
        d->busy_lanes.remove(lane);
    }
    d->lane_by_worker.erase(found);
    if (d->brief_workers.remove(worker) && --d->brief_on_lane[lane] <= 0)
        d->brief_on_lane.remove(lane);
    d->workers.remove(worker);
    // A pool with nothing to run keeps no state connections: each holds the parsed schema and
    // its statements, a few hundred KiB a lane, and a large first sync plans its last pass while
    // the uploads are done. A lane busy again opens its connection with its next checkpoint;
    // while others still run, a freed lane keeps its own for the next worker, and so does every
    // lane of a pool busy again within the idle grace.
    if (d->busy_lanes.isEmpty() && !d->stopped) {
        const std::uint64_t round = ++*d->idle_round;
        QTimer::singleShot(kIdleConnectionReleaseMs,
            [impl = d.get(), alive = std::weak_ptr<std::uint64_t>(d->idle_round), round] {
                const auto held = alive.lock();
                if (!held || *held != round || !impl->busy_lanes.isEmpty() || impl->stopped)
                    return;
                for (QObject *context : std::as_const(impl->lane_contexts))
                    QMetaObject::invokeMethod(context, &release_lane_state_store, Qt::QueuedConnection);
            });
    }
}

int AgentVaultTransferLanePool::capacity() const
{
    return static_cast<int>(d->lanes.size());
}

int AgentVaultTransferLanePool::briefBehind() const
{
    return d->brief_behind;
}

int AgentVaultTransferLanePool::busyCount() const
{
    return static_cast<int>(d->busy_lanes.size());
}

bool AgentVaultTransferLanePool::hasAvailableLane() const
{
    return busyCount() < capacity();
}

QJsonObject AgentVaultTransferLanePool::snapshot() const
{
    const int lanes = capacity();
    const int busy = busyCount();
    return QJsonObject{{QStringLiteral("capacity"), lanes},
                       {QStringLiteral("busy"), busy},
                       {QStringLiteral("available"), std::max(lanes - busy, 0)}};
}

void AgentVaultTransferLanePool::requestShutdown()
{
    // A worker's `cancel` only sets its atomic flags, so it is safe from this thread.
    for (const QPointer<vault::VaultTransferWorker> &worker : std::as_const(d->workers)) {
        if (worker)
            worker->cancel();
    }
    for (QThread *lane : std::as_const(d->lanes)) {
        if (lane)
            lane->requestInterruption();
    }
}

void AgentVaultTransferLanePool::stop(int timeout_ms)
{
    stop(timeout_ms, {});
}

void AgentVaultTransferLanePool::stop(int timeout_ms, const std::function<void()> &while_waiting)
{
    if (d->stopped)
        return;
    d->stopped = true;
    requestShutdown();
    for (QThread *lane : std::as_const(d->lanes)) {
        if (lane)
            lane->quit();
    }
    for (QThread *lane : std::as_const(d->lanes)) {
        if (!lane)
            continue;
        const QDeadlineTimer deadline = timeout_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                       : QDeadlineTimer(timeout_ms, Qt::CoarseTimer);
        const auto wait_until = [&](const QDeadlineTimer &until) {
            if (!while_waiting)
                return lane->wait(until);
            while (!lane->wait(QDeadlineTimer(1))) {
                if (until.hasExpired())
                    return false;
                while_waiting();
            }
            return true;
        };
        if (!wait_until(deadline)) {
            VF_LOG_WARNING("desktop_agent vault_transfer_lane_stop_timeout lane={}",
                           lane->objectName());
            wait_until(QDeadlineTimer(QDeadlineTimer::Forever));
        }
        delete lane;
    }
    d->lanes.clear();
    d->lane_contexts.clear();
    d->busy_lanes.clear();
    d->workers_on_lane.clear();
    d->lane_by_worker.clear();
    d->brief_workers.clear();
    d->brief_on_lane.clear();
    d->workers.clear();
}

} // namespace vorlen::desktop::agent_detail
