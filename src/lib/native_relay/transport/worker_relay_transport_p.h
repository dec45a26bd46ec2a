#pragma once

#include "native_relay/transport/worker_relay_transport.h"

#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vorlen::desktop::relay {

// One blocking call of a lane into the owner thread. `running` and `abandoned` settle the race
// between the owner starting the function and the lane giving up on it.
struct WorkerRelayBridgeReply
{
    std::mutex mutex;
    QSemaphore signal;
    bool answered = false;
    bool result = false;
    bool running = false;
    bool abandoned = false;
};

// The lanes' one blocking channel to the owner thread. Closed once, at shutdown: every waiting
// and later request then answers false.
class WorkerRelayBridge : public std::enable_shared_from_this<WorkerRelayBridge>
{
public:
    WorkerRelayBridge(QObject *owner, std::chrono::milliseconds wait_bound);

    // Lane threads only: runs `function` on the owner thread in its event-queue order and
    // answers its result; false when closed, on the owner thread itself, or when the owner did
    // not start it within the wait bound (it then never runs).
    bool request(int lane_number, std::function<bool()> function);
    void close();
    [[nodiscard]] bool is_closed() const { return closed_.load(); }
    [[nodiscard]] QObject *owner() const { return owner_; }
    [[nodiscard]] std::size_t waiting_count();

private:
    void answer(const std::shared_ptr<WorkerRelayBridgeReply> &reply,
        const std::function<bool()> &function);

    QObject *owner_ = nullptr;
    std::chrono::milliseconds wait_bound_;
    std::atomic_bool closed_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<WorkerRelayBridgeReply>> waiting_;
};

struct WorkerRelayTransport::Impl
{
    struct Lane
    {
        explicit Lane(int number);

        int number = 0;
        QThread thread;
        QObject *context = nullptr; // lives on `thread`; deleted once it finished
        QString current_id; // empty: free
    };

    struct Job
    {
        std::shared_ptr<RelayTransfer> transfer;
        std::shared_ptr<RelayTransport> transport; // lane thread only
        Lane *lane = nullptr; // set once, at the first binding
        std::function<void(const std::shared_ptr<RelayTransport> &)> start;
        std::function<void()> pending; // waits until the job's own lane is free
        // The pending step is a reconnect's request for admission: it runs at once, beside the
        // job that took the lane while this one waited for its peer, or that job could keep it
        // from ever reconnecting. The runtime's grant bounds how many run.
        bool pending_shares_lane = false;
        std::atomic_bool done{false};
        bool paused = false;
        std::atomic<quint64> control_generation{0};
        quint64 applied_generation = 0; // lane thread only
    };

    Impl(WorkerRelayTransport *owner, RelayClientConfig config, int lane_count,
        WorkerRelayTransportFactory factory, std::chrono::milliseconds bridge_wait_bound);
    ~Impl();

    void add(const std::shared_ptr<RelayTransfer> &transfer,
        std::function<void(const std::shared_ptr<RelayTransport> &)> start);
    void dispatch();
    void tick();
    void control(const QString &id, bool cancel);
    void resume(const QString &id);
    void release(const std::shared_ptr<Job> &job);
    void post_owner(std::function<void()> function) const;
    static void post_lane(const Lane *lane, std::function<void()> function);
    [[nodiscard]] RelayClientConfig worker_config(const std::shared_ptr<Job> &job);
    void request_admission(const std::shared_ptr<Job> &job,
        const decltype(RelayClientConfig::request_reconnect_admission) &callback,
        const QString &id, RelayTransferDirection direction, quint64 generation,
        std::function<void(bool)> on_decision);
    [[nodiscard]] std::shared_ptr<Job> find(const QString &id) const;
    void shut_down();

    QObject *owner = nullptr;
    RelayClientConfig config;
    quint32 lane_limit = 1;
    WorkerRelayTransportFactory factory;
    std::shared_ptr<WorkerRelayBridge> bridge;
    QTimer *tick_timer = nullptr; // child of `owner`, so it follows the owner's thread
    std::vector<std::unique_ptr<Lane>> lanes;
    // Ordered by id only so that a walk is repeatable; no arrival order is kept.
    std::map<QString, std::shared_ptr<Job>> jobs;
    std::shared_ptr<RelayTransport> metadata_transport;
    std::atomic<quint64> cookie_generation{0};
};

} // namespace vorlen::desktop::relay
