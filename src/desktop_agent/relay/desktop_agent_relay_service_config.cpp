#include "desktop_agent/relay/desktop_agent_relay_service_p.h"

#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/session/desktop_session_client.h"
#include "desktop_client/teams/teams_workspace_context.h"
#include "native_relay/transport/worker_relay_transport.h"

#include <QPointer>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

namespace {

using Direction = relay::RelayTransferDirection;

constexpr quint32 kTransferProgressTimeoutMs = 300000;

QString reconnect_waiter_key(Direction direction, const QString &transfer_id)
{
    return QStringLiteral("%1:%2").arg(relay::relay_transfer_direction_to_string(direction), transfer_id);
}

} // namespace

void AgentRelayRuntimeService::Impl::install_runtime_callbacks(
    relay::RelayClientConfig &config, Direction direction)
{
    // The callbacks may outlive the runtime inside a transport that winds down later: each
    // holds the runtime weakly and does nothing once it is gone.
    const std::weak_ptr<Impl> weak = weak_from_this();
    config.on_session_cookie_rotated = relay_cookie_rotation_handler();
    config.background_work_allowed = relay_work_allowed;
    config.transfer_resources = transfer_resources;
    config.progress_timeout_ms = kTransferProgressTimeoutMs;
    config.persist_resume_state = [weak, direction](const QString &id) {
        if (const auto self = weak.lock())
            self->persist_relay_resume_state(direction, id);
    };
    config.commit_resume_metadata = [weak, direction](
                                        const QString &id, const relay::RelayResumeMetadata &metadata) {
        const auto self = weak.lock();
        return self && self->commit_worker_resume(direction, id, metadata);
    };
    if (direction == Direction::send) {
        config.reserve_encrypted_resume_state = [weak](const QString &id) {
            const auto self = weak.lock();
            return self && self->relay_send_checkpoint_is_durable(id);
        };
    }
    config.request_reconnect_admission = [weak](const QString &id, Direction requested,
                                             std::function<void(bool)> completion) {
        if (const auto self = weak.lock())
            self->request_relay_reconnect_admission(requested, id, std::move(completion));
        else if (completion)
            completion(false);
    };
    config.release_reconnect_admission = [weak](const QString &id, Direction released) {
        if (const auto self = weak.lock())
            self->release_relay_reconnect_admission(released, id);
    };
    // An ended transfer's row is reduced, and what waited for its slot launched, by a pass at
    // once instead of the next timed one.
    config.on_transfer_settled = [weak](const QString &) {
        if (const auto self = weak.lock())
            self->schedule_relay_queue();
    };
}

relay::RelayClientConfig AgentRelayRuntimeService::Impl::relay_config_for_send()
{
    const QString cookie = session_client != nullptr ? session_client->session_cookie() : QString();
    relay::RelayClientConfig config;
    const std::optional<DesktopActiveSession> &active
        = session_state != nullptr ? session_state->active_session : std::optional<DesktopActiveSession>();
    if (endpoint_resolver != nullptr) {
        // The personal workspace is the account's home region, whatever its row names.
        const teams::TeamWorkspace *workspace = selected_team_workspace();
        if (workspace && !workspace->private_workspace) {
            config = endpoint_resolver->relay_config_for_workspace(
                teams::workspace_context_from_team_workspace(active_account_id(), *workspace), cookie);
        } else if (active && !active->home_vertical.trimmed().isEmpty()) {
            config = endpoint_resolver->relay_config_for_vertical(active->home_vertical.trimmed(), cookie);
        } else {
            config = endpoint_resolver->relay_config_for_selection(
                endpoint_resolver->active_session_endpoint(), cookie);
        }
    }
    install_runtime_callbacks(config, Direction::send);
    return config;
}

relay::RelayClientConfig AgentRelayRuntimeService::Impl::relay_config_for_receive()
{
    relay::RelayClientConfig config;
    if (endpoint_resolver != nullptr)
        config = endpoint_resolver->relay_config_for_selection(endpoint_resolver->bootstrap_endpoint(), QString());
    install_runtime_callbacks(config, Direction::receive);
    return config;
}

std::function<void(const QString &)> AgentRelayRuntimeService::Impl::relay_cookie_rotation_handler()
{
    const std::weak_ptr<Impl> weak = weak_from_this();
    std::function<void(const QString &)> base;
    if (make_cookie_rotation_handler)
        base = make_cookie_rotation_handler();
    QPointer<QObject> context = timer_context;
    return [weak, base, context](const QString &cookie) {
        const QString rotated = cookie.trimmed();
        if (rotated.isEmpty())
            return;
        if (base)
            base(rotated);
        if (weak.expired() || context.isNull())
            return;
        QMetaObject::invokeMethod(context.data(), [weak, rotated] {
            if (const auto self = weak.lock())
                self->adopt_rotated_session_cookie(rotated);
        }, Qt::QueuedConnection);
    };
}

void AgentRelayRuntimeService::Impl::adopt_rotated_session_cookie(const QString &cookie)
{
    if (session_client == nullptr || session_client->session_cookie().trimmed() != cookie)
        return; // a stale report: the session holds another cookie by now
    synchronize_relay_runtime_credentials();
}

void AgentRelayRuntimeService::Impl::request_relay_reconnect_admission(
    Direction direction, const QString &transfer_id, std::function<void(bool)> completion)
{
    const QString key = reconnect_waiter_key(direction, transfer_id);
    if (transfer_id.trimmed().isEmpty() || !completion) {
        if (completion)
            completion(false);
        return;
    }
    reconnect_waiters.insert(key, RelayReconnectAdmissionWaiter{direction, transfer_id, std::move(completion)});
    reconnect_waiter_order.removeAll(key);
    reconnect_waiter_order.append(key);
    if (!schedule_timer.isActive())
        schedule_timer.start();
}

void AgentRelayRuntimeService::Impl::release_relay_reconnect_admission(
    Direction direction, const QString &transfer_id)
{
    const QString key = reconnect_waiter_key(direction, transfer_id);
    reconnect_waiters.remove(key);
    reconnect_waiter_order.removeAll(key);
    if (!schedule_timer.isActive())
        schedule_timer.start();
}

bool AgentRelayRuntimeService::Impl::ensure_relay_session_cookie()
{
    if (session_client == nullptr) {
        state.error = QStringLiteral("Sign in before beginning a Zazuv transfer.");
        return false;
    }
    if (session_client->session_cookie().trimmed().isEmpty()) {
        QString ignored;
        session_client->restore_session(&ignored);
    }
    if (session_client->session_cookie().trimmed().isEmpty()) {
        state.error = QStringLiteral("Sign in before beginning a Zazuv transfer.");
        return false;
    }
    refresh_session_state();
    return true;
}

bool AgentRelayRuntimeService::Impl::ensure_relay_runtime(
    RelayRuntime &runtime, const relay::RelayClientConfig &config)
{
    const QUrl endpoint = config.relay_http_base_url;
    if (!endpoint.isValid() || endpoint.isEmpty()) {
        state.error = QStringLiteral("Zazuv endpoint is not configured.");
        return false;
    }
    const QString identity = active_account_id().trimmed();
    const bool rebuild = runtime.endpoint != endpoint || runtime.account_identity != identity;
    if (runtime.client && rebuild) {
        for (const relay::RelayTransferSnapshot &snapshot : runtime.client->list_transfers()) {
            if (!relay::relay_is_terminal_state(snapshot.state)) {
                state.error = QStringLiteral("Finish active Zazuv transfers before switching account regions.");
                return false;
            }
        }
    }
    if (rebuild || !runtime.client) {
        runtime.transport = std::make_shared<relay::WorkerRelayTransport>(
            config, process_stream_ceiling,
            desktop_agent::CloudRelayTransportRouter::lane_factory(
                cloud_contexts, inner_transport_factory, cloud_transport_factory));
        runtime.client = std::make_unique<relay::RelayClient>(
            runtime.transport, relay::relay_transfer_retry_policy(), clock);
        runtime.endpoint = endpoint;
        runtime.session_cookie = config.session_cookie;
        runtime.account_identity = identity;
        return true;
    }
    if (config.session_cookie == runtime.session_cookie)
        return true;
    ++runtime.cookie_generation;
    runtime.transport->update_session_cookie(config.session_cookie, runtime.cookie_generation);
    runtime.session_cookie = config.session_cookie;
    return true;
}

} // namespace vorlen::desktop::agent_detail
