#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/teams/teams_types.h"
#include "native_relay/governor/transfer_resources.h"

#include <QThread>
#include <QtGlobal>

#include <algorithm>

namespace vorlen::desktop::agent_detail {

namespace {

constexpr int kMinStreamCeiling = 10;
constexpr int kMaxStreamCeiling = 64;
constexpr int kDefaultLeaseRenewalMs = 300000;
constexpr int kMinLeaseRenewalMs = 100;
constexpr int kMaxLeaseRenewalMs = 900000;

std::optional<qint64> environment_integer(const char *name)
{
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).trimmed().toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

template <typename F>
void install_default(std::function<F> &callback, std::function<F> fallback)
{
    if (!callback)
        callback = std::move(fallback);
}

} // namespace

int relay_process_stream_ceiling(int configured)
{
    int ceiling = std::clamp(configured, kMinStreamCeiling, kMaxStreamCeiling);
    if (const auto value = environment_integer("VF_RELAY_PROCESS_STREAM_SAFETY_CEILING"))
        ceiling = static_cast<int>(std::clamp<qint64>(*value, kMinStreamCeiling, kMaxStreamCeiling));
    return ceiling;
}

int relay_lease_renewal_interval_ms()
{
    if (const auto value = environment_integer("VF_DERO_ZARU_PENDING_LEASE_RENEWAL_INTERVAL_MS"))
        return static_cast<int>(std::clamp<qint64>(*value, kMinLeaseRenewalMs, kMaxLeaseRenewalMs));
    return kDefaultLeaseRenewalMs;
}

AgentRelayRuntimeService::Impl::Impl(Dependencies dependencies)
    : transfer_resources(dependencies.transfer_resources
              ? std::move(dependencies.transfer_resources)
              : std::make_shared<native::TransferResources>())
    , session_state(dependencies.session_state)
    , endpoint_resolver(dependencies.endpoint_resolver)
    , session_client(dependencies.session_client)
    , state_store(dependencies.state_store)
    , secure_store(dependencies.secure_store)
    , timer_context(dependencies.timer_context)
    , worker_pool(dependencies.worker_pool)
    , secure_store_timeout_ms(dependencies.secure_store_timeout_ms)
    , clock(dependencies.clock ? std::move(dependencies.clock) : relay::relay_system_transfer_clock())
    , active_account_id(std::move(dependencies.active_account_id))
    , selected_team_workspace(std::move(dependencies.selected_team_workspace))
    , refresh_session_state(std::move(dependencies.refresh_session_state))
    , make_cookie_rotation_handler(std::move(dependencies.make_cookie_rotation_handler))
    , relay_work_allowed(std::move(dependencies.relay_work_allowed))
    , new_work_admission(std::move(dependencies.new_work_admission))
    , queue_control_in_flight(std::move(dependencies.queue_control_in_flight))
    , clean_up_secrets(std::move(dependencies.clean_up_secrets))
    , clean_up_files(std::move(dependencies.clean_up_files))
    , on_relay_transfer_changed(std::move(dependencies.on_relay_transfer_changed))
    , relay_transfer_observer(std::move(dependencies.relay_transfer_observer))
    , on_relay_queue_changed(std::move(dependencies.on_relay_queue_changed))
    , on_relay_queue_removed(std::move(dependencies.on_relay_queue_removed))
    , publish_snapshot(std::move(dependencies.publish_snapshot))
    , snapshot_response_builder(std::move(dependencies.snapshot_response_builder))
    , fallback_error(std::move(dependencies.fallback_error))
    , process_stream_ceiling(relay_process_stream_ceiling(dependencies.process_stream_ceiling))
    , bundle_lookup_timeout_ms(std::max(1, dependencies.bundle_lookup_timeout_ms))
    , bundle_lookup_retry_policy(dependencies.bundle_lookup_retry_policy)
    , cloud_control(std::move(dependencies.cloud_control))
{
    cloud_contexts = std::make_shared<desktop_agent::CloudRelayContextRegistry>(transfer_resources);
    schedule_timer.setInterval(250);
    cloud_activity_timer.setInterval(1000);
    cloud_activity_timer.setTimerType(Qt::PreciseTimer);
    cloud_parent_poll_timer.setInterval(2000);
    lease_renewal_timer.setInterval(relay_lease_renewal_interval_ms());
    schedule_follow_up_timer.setSingleShot(true);
    schedule_follow_up_timer.setInterval(5000);

    install_default(fallback_error, {[](const QString &message, const QString &fallback) {
        const QString trimmed = message.trimmed();
        return trimmed.isEmpty() ? fallback : trimmed;
    }});
    install_default(active_account_id, {[] { return QString(); }});
    install_default(selected_team_workspace,
        {[]() -> const teams::TeamWorkspace * { return nullptr; }});
    install_default(refresh_session_state, {[] {}});
    install_default(clean_up_secrets, {[](QList<QString>, const QString &) {}});
    install_default(clean_up_files, {[](QList<QString>, const QString &) {}});
    install_default(on_relay_transfer_changed, {[](const relay::RelayTransferSnapshot &) {}});
    install_default(on_relay_queue_changed, {[](const Record &) {}});
    install_default(on_relay_queue_removed, {[](const QString &) {}});
    install_default(relay_work_allowed, {[] { return true; }});
    install_default(new_work_admission, {[] { return true; }});
    install_default(queue_control_in_flight, {[] { return false; }});
    install_default(publish_snapshot, {[] { return QJsonObject(); }});

    // The coordinator keeps its secrets in the store: without one there is no cloud work.
    if (secure_store != nullptr) {
        const bool allow_local_http
            = endpoint_resolver != nullptr && endpoint_resolver->config().allow_local_http;
        const QUrl api = endpoint_resolver != nullptr
            ? endpoint_resolver->active_session_endpoint().api_base_url
            : QUrl();
        cloud_network_access = std::make_unique<QNetworkAccessManager>();
        native::CloudControlExecutor executor = cloud_control;
        if (!executor) {
            // The endpoint is resolved per request, so a region switch takes effect at once.
            executor = [this, allow_local_http](const native::CloudControlRequest &request) {
                const QUrl current = endpoint_resolver != nullptr
                    ? endpoint_resolver->active_session_endpoint().api_base_url
                    : QUrl();
                const native::QtCloudControlAdapter adapter(*cloud_network_access, current,
                    relay_cookie_rotation_handler(), allow_local_http);
                return adapter(request);
            };
        }
        cloud_coordinator = std::make_unique<native::CloudTransferCoordinator>(
            *secure_store, std::move(executor), api, allow_local_http);
    }

    // A removed secret takes the names decrypted with it out of the list. The wrapper is held
    // by this object and called on its thread only, so it may point at it.
    clean_up_secrets = [this, forward = std::move(clean_up_secrets)](
                           QList<QString> references, const QString &reason) {
        for (const QString &reference : references)
            saved_resume_secrets.remove(reference);
        for (const Record &record : state.relay_queue_records) {
            if (!record.secret_ref.isEmpty() && references.contains(record.secret_ref))
                bundle_presentations.remove(record.queue_id);
        }
        forward(std::move(references), reason);
    };
}

AgentRelayRuntimeService::Impl::~Impl()
{
    // A late attempt then finds its set-up ended and undoes its own files.
    if (active_bundle_receive_setup)
        active_bundle_receive_setup->finished.store(true);
    QObject::disconnect(schedule_timer_connection);
    QObject::disconnect(lease_renewal_timer_connection);
    QObject::disconnect(schedule_follow_up_timer_connection);
    cloud_coordinator.reset();
    cloud_network_access.reset();
}

void AgentRelayRuntimeService::Impl::initialize()
{
    if (initialized)
        return;
    initialized = true;
    const std::weak_ptr<Impl> weak = weak_from_this();
    const auto run_pass = [weak] {
        if (const auto self = weak.lock())
            self->schedule_relay_queue();
    };
    QObject *const schedule_context = timer_context ? timer_context : &schedule_timer;
    QObject *const follow_up_context = timer_context ? timer_context : &schedule_follow_up_timer;
    schedule_timer_connection
        = QObject::connect(&schedule_timer, &QTimer::timeout, schedule_context, run_pass);
    schedule_follow_up_timer_connection = QObject::connect(
        &schedule_follow_up_timer, &QTimer::timeout, follow_up_context, run_pass);
    QObject::connect(&cloud_activity_timer, &QTimer::timeout,
        timer_context ? timer_context : &cloud_activity_timer, [weak] {
            if (const auto self = weak.lock())
                self->advance_cloud_activity();
        });
    QObject::connect(&cloud_parent_poll_timer, &QTimer::timeout,
        timer_context ? timer_context : &cloud_parent_poll_timer, [weak] {
            if (const auto self = weak.lock())
                self->poll_cloud_background_parents();
        });
    QObject *const lease_context = timer_context ? timer_context : &lease_renewal_timer;
    lease_renewal_timer_connection
        = QObject::connect(&lease_renewal_timer, &QTimer::timeout, lease_context, [weak] {
              if (const auto self = weak.lock())
                  self->renew_pending_dero_zaru_leases();
          });
    restore_relay_queue_records(QString());
    refresh_relay_state();
    reconcile_relay_startup_artifacts();
    renew_pending_dero_zaru_leases();
    lease_renewal_timer.start();
}

void AgentRelayRuntimeService::Impl::clear_state()
{
    ++relay_state_generation;
    ++download_metadata_generation;
    abandon_download_metadata_lookups();
    ++queue_generation;
    ++product_context_generation;
    ++product_context_drops;
    ++dero_zaru_release_generation;
    state = AgentRelayState();
    schedule_timer.stop();
    cloud_activity_timer.stop();
    cloud_parent_poll_timer.stop();
    cloud_background_progress.clear();
    cloud_activity_clock_started_ms = -1;
    schedule_follow_up_timer.stop();
    // The client goes before its transport: the transport's shutdown is what stops the jobs.
    for (RelayRuntime *runtime : {&send_runtime, &receive_runtime}) {
        runtime->client.reset();
        runtime->transport.reset();
        runtime->endpoint = QUrl();
        runtime->session_cookie.clear();
        runtime->account_identity.clear();
        runtime->cookie_generation = 0;
    }
    retiring_runtime_ids_by_queue.clear();
    child_snapshots.clear();
    cloud_parent_activity.clear();
    bundle_presentations.clear();
    saved_resume_secrets.clear();
    cloud_transfers_of_records.clear();
    terminal_cleanup_done.clear();
    retired_transfer_ids.clear();
    bundle_clears_in_progress.clear();
    dero_zaru_releases_in_progress.clear();
    dero_zaru_releases_queued.clear();
    released_dero_zaru_reservations.clear();
    restored_cancelled_records.clear();
    complete_product_context_waiters(false);
    // Answered after the reset, so the answer carries why it ended.
    if (const auto setup = active_bundle_receive_setup)
        finish_bundle_receive_setup(setup, false, QStringLiteral("Batch download setup was stopped."));
}

void AgentRelayRuntimeService::Impl::invalidate_product_context()
{
    ++product_context_generation;
    ++product_context_drops;
    state.product_context = AgentRelayState::ProductContext();
    complete_product_context_waiters(false);
}

void AgentRelayRuntimeService::Impl::move_runtime_objects_to_thread(QThread *thread)
{
    if (thread == nullptr)
        return;
    for (QTimer *timer : {&schedule_timer, &cloud_activity_timer, &cloud_parent_poll_timer,
             &lease_renewal_timer, &schedule_follow_up_timer}) {
        // Qt carries a running timer over in a list only the new thread's next event frees;
        // on the way back at shutdown that thread never takes it. Stopped first, the timer is
        // started again from its new thread instead.
        const bool active = timer->isActive();
        timer->stop();
        timer->moveToThread(thread);
        if (active)
            QMetaObject::invokeMethod(timer, [timer] { timer->start(); }, Qt::QueuedConnection);
    }
    if (cloud_network_access)
        cloud_network_access->moveToThread(thread);
}

} // namespace vorlen::desktop::agent_detail
