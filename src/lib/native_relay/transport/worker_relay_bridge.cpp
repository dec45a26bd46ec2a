#include "core/desktop_diagnostics.h"
#include "desktop_client/relay/relay_transfer.h"
#include "native_relay/transport/worker_relay_transport_p.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::relay {

WorkerRelayBridge::WorkerRelayBridge(QObject *owner, std::chrono::milliseconds wait_bound)
    : owner_(owner)
    , wait_bound_(wait_bound)
{
}

bool WorkerRelayBridge::request(int lane_number, std::function<bool()> function)
{
    // Once closed the owner may be gone: answer before looking at it.
    if (closed_.load())
        return false;
    // The owner would wait on itself for good.
    if (QThread::currentThread() == owner_->thread()) {
        VF_LOG_ERROR("desktop_relay worker_bridge_owner_thread_request lane={}", lane_number);
        return false;
    }
    auto reply = std::make_shared<WorkerRelayBridgeReply>();
    {
        const std::lock_guard lock(mutex_);
        if (closed_.load())
            return false;
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                           [](const auto &entry) { return entry.expired(); }),
            waiting_.end());
        waiting_.push_back(reply);
        QMetaObject::invokeMethod(
            owner_,
            [self = shared_from_this(), reply, function = std::move(function)] {
                self->answer(reply, function);
            },
            Qt::QueuedConnection);
    }
    QElapsedTimer waited;
    waited.start();
    const int bound = static_cast<int>(
        std::clamp<std::chrono::milliseconds::rep>(wait_bound_.count(), 0, 24 * 3600 * 1000));
    if (!reply->signal.tryAcquire(1, bound)) {
        std::unique_lock lock(reply->mutex);
        if (!reply->answered && !reply->running) {
            // Given up before it started: the owner skips it, so its effect is never unknown.
            reply->abandoned = true;
            lock.unlock();
            VF_LOG_WARNING("desktop_relay worker_bridge_timeout lane={} waited_ms={}",
                lane_number, waited.elapsed());
            return false;
        }
        lock.unlock();
        // Already running: a commit must not be half-known, so wait for its end.
        reply->signal.acquire();
    }
    const std::lock_guard lock(reply->mutex);
    return reply->result;
}

void WorkerRelayBridge::answer(const std::shared_ptr<WorkerRelayBridgeReply> &reply,
    const std::function<bool()> &function)
{
    {
        const std::lock_guard lock(reply->mutex);
        if (reply->answered || reply->abandoned)
            return;
        if (closed_.load()) {
            reply->answered = true;
            reply->result = false;
            reply->signal.release();
            return;
        }
        reply->running = true;
    }
    const bool result = function();
    const std::lock_guard lock(reply->mutex);
    reply->running = false;
    if (reply->answered)
        return;
    reply->result = result;
    reply->answered = true;
    reply->signal.release();
}

void WorkerRelayBridge::close()
{
    const std::lock_guard lock(mutex_);
    closed_.store(true);
    for (const auto &entry : waiting_) {
        const auto reply = entry.lock();
        if (!reply)
            continue;
        const std::lock_guard reply_lock(reply->mutex);
        if (reply->answered)
            continue;
        reply->answered = true;
        reply->result = false;
        reply->signal.release();
    }
    waiting_.clear();
}

std::size_t WorkerRelayBridge::waiting_count()
{
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
        [](const auto &entry) {
            const auto reply = entry.lock();
            if (!reply)
                return false;
            const std::lock_guard reply_lock(reply->mutex);
            return !reply->answered && !reply->abandoned;
        }));
}

RelayClientConfig WorkerRelayTransport::Impl::worker_config(const std::shared_ptr<Job> &job)
{
    RelayClientConfig worker = config;
    const int lane = job->lane ? job->lane->number : 0;
    worker.on_transfer_settled = {};

    worker.background_work_allowed = [allowed = config.background_work_allowed, bridge = bridge] {
        if (bridge->is_closed())
            return false;
        return allowed ? allowed() : true;
    };

    if (config.commit_resume_metadata) {
        worker.commit_resume_metadata = [commit = config.commit_resume_metadata, bridge = bridge,
                                            lane](const QString &transfer_id,
                                            const RelayResumeMetadata &metadata) {
            return bridge->request(lane, [commit, transfer_id, metadata] {
                return commit(transfer_id, metadata);
            });
        };
    }

    worker.persist_resume_state = [persist = config.persist_resume_state, bridge = bridge,
                                      lane](const QString &transfer_id) {
        if (!persist)
            return;
        bridge->request(lane, [persist, transfer_id] {
            persist(transfer_id);
            return true;
        });
    };

    if (config.reserve_encrypted_resume_state) {
        worker.reserve_encrypted_resume_state = [reserve = config.reserve_encrypted_resume_state,
                                                    bridge = bridge,
                                                    lane](const QString &transfer_id) {
            return bridge->request(lane, [reserve, transfer_id] { return reserve(transfer_id); });
        };
    }

    worker.on_session_cookie_rotated = [rotated = config.on_session_cookie_rotated,
                                           bridge = bridge, lane](const QString &cookie) {
        if (!rotated)
            return;
        bridge->request(lane, [rotated, cookie] {
            rotated(cookie);
            return true;
        });
    };

    // Weak: the inner transport that holds these belongs to the job.
    const std::weak_ptr<Job> weak_job = job;
    worker.request_reconnect_admission =
        [this, weak_job, admit = config.request_reconnect_admission, bridge = bridge](
            const QString &transfer_id, RelayTransferDirection direction,
            std::function<void(bool)> on_decision) {
            const auto job = weak_job.lock();
            if (!job || bridge->is_closed())
                return;
            const quint64 generation = job->applied_generation;
            post_owner([this, job, admit, transfer_id, direction, generation,
                           on_decision = std::move(on_decision)] {
                request_admission(job, admit, transfer_id, direction, generation, on_decision);
            });
        };

    worker.release_reconnect_admission =
        [this, weak_job, released = config.release_reconnect_admission, bridge = bridge](
            const QString &transfer_id, RelayTransferDirection direction) {
            const auto job = weak_job.lock();
            if (!job || bridge->is_closed())
                return;
            const quint64 generation = job->applied_generation;
            post_owner([this, job, released, transfer_id, direction, generation] {
                if (job->control_generation.load() != generation)
                    return;
                release(job);
                if (released)
                    released(transfer_id, direction);
            });
        };

    return worker;
}

void WorkerRelayTransport::Impl::request_admission(const std::shared_ptr<Job> &job,
    const decltype(RelayClientConfig::request_reconnect_admission) &callback, const QString &id,
    RelayTransferDirection direction, quint64 generation, std::function<void(bool)> on_decision)
{
    if (job->control_generation.load() != generation || job->paused || job->done.load())
        return;
    release(job);
    job->pending_shares_lane = true;
    job->pending = [this, job, callback, id, direction, generation,
                       on_decision = std::move(on_decision)] {
        auto decided = std::make_shared<std::atomic_bool>(false);
        // The runtime may answer later, even after this transport is gone: the bridge says
        // whether `this` still stands.
        auto completion = [this, job, bridge = bridge, generation, on_decision, decided](
                              bool admitted) {
            if (decided->exchange(true) || bridge->is_closed()
                || job->control_generation.load() != generation)
                return;
            if (!admitted)
                release(job);
            post_lane(job->lane, [job, bridge, generation, on_decision, admitted] {
                if (!bridge->is_closed() && job->control_generation.load() == generation)
                    on_decision(admitted);
            });
        };
        if (callback)
            callback(id, direction, completion);
        else
            completion(true);
    };
    dispatch();
}

} // namespace vorlen::desktop::relay
