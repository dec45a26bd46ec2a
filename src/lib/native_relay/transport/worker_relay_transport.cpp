#include "native_relay/transport/worker_relay_transport.h"

#include "desktop_client/relay/relay_transfer.h"
#include "desktop_client/relay/relay_transport_event.h"
#include "native_relay/governor/transfer_resources.h"
#include "native_relay/transport/relay_transport.h"
#include "native_relay/transport/worker_relay_transport_p.h"

#include <QDeadlineTimer>
#include <QMetaObject>

#include <algorithm>
#include <utility>

namespace vorlen::desktop::relay {

namespace {

constexpr int max_lanes = 64;
constexpr int tick_interval_ms = 100;
constexpr int shutdown_poll_ms = 10;

using Job = WorkerRelayTransport::Impl::Job;
using Lane = WorkerRelayTransport::Impl::Lane;

// A QObject transport must die on the thread it lives on; the lane that built it may already be
// gone when the last reference drops elsewhere.
std::shared_ptr<RelayTransport> make_websocket_transport(const RelayClientConfig &config)
{
    auto *transport = new QWebSocketRelayTransport(config);
    return std::shared_ptr<RelayTransport>(transport, [](QWebSocketRelayTransport *object) {
        if (object->thread() == QThread::currentThread())
            delete object;
        else
            object->deleteLater();
    });
}

bool transport_is_terminal(const std::shared_ptr<RelayTransfer> &transfer)
{
    return relay_is_terminal_state(transfer->snapshot().state);
}

} // namespace

WorkerRelayTransport::Impl::Lane::Lane(int lane_number)
    : number(lane_number)
    , context(new QObject)
{
    thread.setObjectName(QStringLiteral("RelayTransfer-%1").arg(lane_number));
    context->moveToThread(&thread);
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    thread.start(QThread::LowPriority);
}

WorkerRelayTransport::Impl::Impl(WorkerRelayTransport *owner_object, RelayClientConfig config_in,
    int lane_count, WorkerRelayTransportFactory factory_in,
    std::chrono::milliseconds bridge_wait_bound)
    : owner(owner_object)
    , config(std::move(config_in))
    , lane_limit(static_cast<quint32>(std::clamp(lane_count, 1, max_lanes)))
    , factory(std::move(factory_in))
    , bridge(std::make_shared<WorkerRelayBridge>(owner_object, bridge_wait_bound))
    , tick_timer(new QTimer(owner_object))
{
    if (!factory)
        factory = make_websocket_transport;
    tick_timer->setInterval(tick_interval_ms);
    QObject::connect(tick_timer, &QTimer::timeout, owner, [this] { tick(); });
    tick_timer->start();
}

WorkerRelayTransport::Impl::~Impl()
{
    shut_down();
}

void WorkerRelayTransport::Impl::post_owner(std::function<void()> function) const
{
    QMetaObject::invokeMethod(
        owner,
        [bridge = bridge, function = std::move(function)] {
            if (!bridge->is_closed())
                function();
        },
        Qt::QueuedConnection);
}

void WorkerRelayTransport::Impl::post_lane(const Lane *lane, std::function<void()> function)
{
    QMetaObject::invokeMethod(lane->context, std::move(function), Qt::QueuedConnection);
}

std::shared_ptr<Job> WorkerRelayTransport::Impl::find(const QString &id) const
{
    const auto it = jobs.find(id);
    return it == jobs.end() ? nullptr : it->second;
}

void WorkerRelayTransport::Impl::add(const std::shared_ptr<RelayTransfer> &transfer,
    std::function<void(const std::shared_ptr<RelayTransport> &)> start)
{
    auto job = std::make_shared<Job>();
    job->transfer = transfer;
    job->start = std::move(start);
    jobs[transfer->id()] = std::move(job);
    dispatch();
}

void WorkerRelayTransport::Impl::dispatch()
{
    // A pending operation may reach the runtime, which may come back into this object: walk a
    // copy, and skip what left the table meanwhile.
    const std::vector<std::pair<QString, std::shared_ptr<Job>>> walk(jobs.begin(), jobs.end());
    for (const auto &[id, job] : walk) {
        if (find(id) != job || job->done.load() || job->paused || transport_is_terminal(job->transfer))
            continue;
        if (!job->lane) {
            if (!job->start)
                continue;
            Lane *lane = nullptr;
            for (const auto &candidate : lanes) {
                if (candidate->current_id.isEmpty()) {
                    lane = candidate.get();
                    break;
                }
            }
            if (!lane && lanes.size() < lane_limit) {
                lanes.push_back(std::make_unique<Lane>(static_cast<int>(lanes.size()) + 1));
                lane = lanes.back().get();
            }
            if (!lane)
                continue;
            job->lane = lane;
            lane->current_id = id;
            auto start = std::exchange(job->start, {});
            post_lane(lane,
                [job = job, start = std::move(start), worker = worker_config(job), factory = factory,
                    bridge = bridge] {
                    if (bridge->is_closed()) {
                        job->done.store(true);
                        return;
                    }
                    job->transport = factory(worker);
                    if (!job->transport) {
                        RelayTransportEvent failure;
                        failure.type = RelayTransportEventType::failed;
                        failure.error_category = RelayErrorCategory::unknown;
                        job->transfer->apply_transport_event(failure);
                        return;
                    }
                    if (transport_is_terminal(job->transfer))
                        return;
                    start(job->transport);
                });
        }
        if (job->pending && (job->lane->current_id.isEmpty() || job->pending_shares_lane)) {
            if (job->lane->current_id.isEmpty())
                job->lane->current_id = id;
            job->pending_shares_lane = false;
            const auto pending = std::exchange(job->pending, {});
            pending();
        }
    }
}

void WorkerRelayTransport::Impl::release(const std::shared_ptr<Job> &job)
{
    if (job->lane && job->lane->current_id == job->transfer->id())
        job->lane->current_id.clear();
}

void WorkerRelayTransport::Impl::tick()
{
    const std::vector<std::pair<QString, std::shared_ptr<Job>>> walk(jobs.begin(), jobs.end());
    for (const auto &[id, job] : walk) {
        if (job->done.load()) {
            release(job);
            continue;
        }
        if (!job->lane)
            continue;
        const RelayTransferSnapshot snapshot = job->transfer->snapshot();
        if (!relay_is_terminal_state(snapshot.state)
            && !(snapshot.background_upload && snapshot.finalizing))
            continue;
        post_lane(job->lane, [job = job, id = id, owner = owner, bridge = bridge,
                                 settled = config.on_transfer_settled] {
            if (job->transport && !job->transport->is_quiescent(id))
                return;
            job->transport.reset();
            if (job->done.exchange(true) || !settled)
                return;
            // The runtime hears it now rather than at its next look.
            QMetaObject::invokeMethod(
                owner,
                [bridge, settled, id] {
                    if (!bridge->is_closed())
                        settled(id);
                },
                Qt::QueuedConnection);
        });
    }
    dispatch();
}

void WorkerRelayTransport::Impl::control(const QString &id, bool cancel)
{
    const auto job = find(id);
    if (!job)
        return;
    const quint64 generation = job->control_generation.fetch_add(1) + 1;
    job->pending = {};
    job->paused = !cancel;
    if (job->lane) {
        post_lane(job->lane, [this, job, bridge = bridge, id, cancel, generation] {
            job->applied_generation = generation;
            if (job->transport) {
                if (cancel)
                    job->transport->cancel(id);
                else
                    job->transport->pause(id);
            }
            if (cancel || bridge->is_closed())
                return;
            post_owner([this, job, generation] {
                if (job->control_generation.load() == generation)
                    release(job);
            });
        });
        return;
    }
    if (cancel) {
        job->start = {};
        job->done.store(true);
    }
}

void WorkerRelayTransport::Impl::resume(const QString &id)
{
    const auto job = find(id);
    if (!job || job->done.load())
        return;
    const quint64 generation = job->control_generation.fetch_add(1) + 1;
    job->paused = false;
    job->pending_shares_lane = false;
    job->pending = [job, bridge = bridge, id, generation] {
        post_lane(job->lane, [job, bridge, id, generation] {
            if (bridge->is_closed() || job->control_generation.load() != generation
                || !job->transport)
                return;
            job->applied_generation = generation;
            job->transport->resume(id);
        });
    };
    if (job->lane && job->lane->current_id == id)
        release(job);
    dispatch();
}

void WorkerRelayTransport::Impl::shut_down()
{
    tick_timer->stop();
    delete tick_timer;
    tick_timer = nullptr;
    bridge->close();
    for (auto &[id, job] : jobs) {
        job->pending = {};
        job->start = {};
    }
    for (const auto &lane : lanes) {
        std::vector<std::pair<QString, std::shared_ptr<Job>>> bound;
        for (const auto &[id, job] : jobs) {
            if (job->lane == lane.get())
                bound.emplace_back(id, job);
        }
        post_lane(lane.get(), [bound, context = lane->context] {
            for (const auto &[id, job] : bound) {
                job->transfer->cancel();
                if (job->transport)
                    job->transport->cancel(id);
            }
            auto *poll = new QTimer(context);
            poll->setInterval(shutdown_poll_ms);
            QObject::connect(poll, &QTimer::timeout, context, [bound, poll] {
                for (const auto &[id, job] : bound) {
                    if (job->transport && !job->transport->is_quiescent(id))
                        return;
                }
                for (const auto &[id, job] : bound)
                    job->transport.reset();
                poll->stop();
                QThread::currentThread()->quit();
            });
            poll->start();
        });
    }
    for (const auto &lane : lanes) {
        while (!lane->thread.wait(QDeadlineTimer(shutdown_poll_ms, Qt::CoarseTimer))) {
            if (config.transfer_resources)
                config.transfer_resources->service_pending();
        }
    }
    metadata_transport.reset();
    jobs.clear();
    lanes.clear();
}

WorkerRelayTransport::WorkerRelayTransport(RelayClientConfig config, int lane_count,
    WorkerRelayTransportFactory factory, std::chrono::milliseconds bridge_wait_bound)
    : impl_(std::make_unique<Impl>(
        this, std::move(config), lane_count, std::move(factory), bridge_wait_bound))
{
}

WorkerRelayTransport::~WorkerRelayTransport()
{
    impl_.reset();
}

void WorkerRelayTransport::start_send(
    const std::shared_ptr<RelayTransfer> &transfer, const StartRelaySendRequest &request)
{
    impl_->add(transfer, [transfer, request](const std::shared_ptr<RelayTransport> &inner) {
        inner->start_send(transfer, request);
    });
}

void WorkerRelayTransport::start_receive(
    const std::shared_ptr<RelayTransfer> &transfer, const StartRelayReceiveRequest &request)
{
    impl_->add(transfer, [transfer, request](const std::shared_ptr<RelayTransport> &inner) {
        inner->start_receive(transfer, request);
    });
}

void WorkerRelayTransport::restore_send(const std::shared_ptr<RelayTransfer> &transfer,
    const StartRelaySendRequest &request, const RelayResumeMetadata &metadata)
{
    impl_->add(transfer,
        [transfer, request, metadata](const std::shared_ptr<RelayTransport> &inner) {
            inner->restore_send(transfer, request, metadata);
        });
}

void WorkerRelayTransport::restore_receive(const std::shared_ptr<RelayTransfer> &transfer,
    const StartRelayReceiveRequest &request, const RelayResumeMetadata &metadata)
{
    impl_->add(transfer,
        [transfer, request, metadata](const std::shared_ptr<RelayTransport> &inner) {
            inner->restore_receive(transfer, request, metadata);
        });
}

void WorkerRelayTransport::fetch_download_metadata(const StartRelayDownloadMetadataRequest &request,
    std::function<void(RelayDownloadMetadata)> callback)
{
    // Built from the plain configuration: it runs here, so its callbacks need no bridge.
    if (!impl_->metadata_transport)
        impl_->metadata_transport = impl_->factory(impl_->config);
    if (impl_->metadata_transport)
        impl_->metadata_transport->fetch_download_metadata(request, std::move(callback));
}

void WorkerRelayTransport::cancel(const QString &id)
{
    impl_->control(id, true);
}

void WorkerRelayTransport::pause(const QString &id)
{
    impl_->control(id, false);
}

void WorkerRelayTransport::resume(const QString &id)
{
    impl_->resume(id);
}

void WorkerRelayTransport::update_session_cookie(const QString &cookie)
{
    update_session_cookie(cookie, impl_->cookie_generation.load() + 1);
}

void WorkerRelayTransport::update_session_cookie(
    const QString &cookie, unsigned long long generation)
{
    const QString trimmed = cookie.trimmed();
    if (trimmed.isEmpty())
        return;
    quint64 current = impl_->cookie_generation.load();
    do {
        if (current >= generation)
            return;
    } while (!impl_->cookie_generation.compare_exchange_weak(current, generation));
    impl_->config.session_cookie = trimmed;
    if (impl_->metadata_transport)
        impl_->metadata_transport->update_session_cookie(trimmed);
    Impl *impl = impl_.get();
    for (const auto &[id, job] : impl->jobs) {
        if (job->done.load() || !job->lane)
            continue;
        Impl::post_lane(job->lane,
            [impl, job = job, bridge = impl->bridge, trimmed, generation = quint64(generation)] {
                if (bridge->is_closed() || impl->cookie_generation.load() != generation
                    || !job->transport)
                    return;
                job->transport->update_session_cookie(trimmed);
            });
    }
}

bool WorkerRelayTransport::is_quiescent(const QString &id) const
{
    const auto job = impl_->find(id);
    return !job || job->done.load();
}

bool WorkerRelayTransport::release_terminal_transfer(const QString &id)
{
    const auto job = impl_->find(id);
    if (!job)
        return true;
    if (!job->done.load() || !transport_is_terminal(job->transfer))
        return false;
    impl_->release(job);
    job->pending = {};
    job->start = {};
    impl_->jobs.erase(id);
    return true;
}

} // namespace vorlen::desktop::relay
