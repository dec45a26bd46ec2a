#pragma once

#include "desktop_agent/auth/desktop_agent_auth_session_worker.h"
#include "desktop_agent/ipc/desktop_agent_ipc_feature_router.h"
#include "desktop_agent/runtime_core/desktop_agent_runtime_state.h"

#include "desktop_client/session/desktop_session_client.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace vorlen::desktop {
class DesktopEndpointResolver;
struct DesktopConfig;
}

namespace vorlen::desktop::agent_detail {

class AgentIpcBlockingWorkerPool;

// The agent's sign-in service: the auth and session records the snapshot reads, the
// browser-verified sign-in with its second factor, the login completion that adopts and saves
// the session, and the cookie-rotation handlers other clients report through. Runtime thread
// only, except where a member says otherwise; blocking work runs on the worker pool.
class AgentAuthRuntimeService
{
public:
    struct Dependencies
    {
        const DesktopConfig *config = nullptr;
        DesktopEndpointResolver *endpoint_resolver = nullptr;
        DesktopSessionClient *session_client = nullptr;
        // A runtime-thread object: context of every completion, timer slot and deferred call.
        QObject *command_context = nullptr;
        AgentIpcBlockingWorkerPool *worker_pool = nullptr;
        std::function<void(const QStringList &keys, const QString &reason)> queue_secure_removes;
        std::function<void()> refresh_session_state;
        std::function<void()> clear_teams_state;
        std::function<void()> clear_relay_state;
        std::function<void()> clear_vault_state;
        std::function<bool(const QJsonObject &routing, const QUrl &app_base_url,
                           const QUrl &api_base_url, const QString &secure_store_key,
                           std::optional<bool> remembered, qint64 session_expires_at,
                           qint64 last_validated_at)>
            remember_active_session;
        // Broadcasts the agent snapshot and returns it.
        std::function<QJsonObject()> publish_snapshot;
        std::function<bool()> background_work_allowed;
        std::function<QString(const LoginResult &)> login_error_message;
        std::function<QString(const DesktopLoginChallengeStatusResult &)> challenge_error_message;
        std::function<QString(const QString &text, const QString &fallback)> fallback_error;
        int keepalive_busy_retry_ms = 25;
        int keepalive_interval_ms = 1800000;
        int retry_delay_ms = 60000;
        int verification_fallback_after_polls = 4;
        int challenge_poll_max_attempts = 310;
        std::function<void()> invalidate_vault_checkpoints;
        std::function<void()> refresh_relay_product_context;
    };

    AgentAuthRuntimeService(int challenge_poll_interval_ms, int keepalive_interval_ms);
    ~AgentAuthRuntimeService();
    AgentAuthRuntimeService(const AgentAuthRuntimeService &) = delete;
    AgentAuthRuntimeService &operator=(const AgentAuthRuntimeService &) = delete;

    static const QStringList &ipc_methods();

    void configure(Dependencies dependencies);
    // Replies once, now or from a later completion, unless the service is disarmed first.
    void handle_ipc(const QJsonObject &request, AgentIpcReply reply);

    // On the thread the timers live on; the registration thread's object moves with them.
    void move_timers_to_thread(QThread *thread);
    // The quit step, on the runtime thread: a registration is cancelled and every thread of
    // the service (keep-alive validations, the registration) has ended when it returns.
    void stop_threads();
    void stop_timers();
    // Teardown: timers stopped and disconnected; completions still queued find the service
    // disarmed and are dropped, answering nobody.
    void disarm();

    // Forgets the local session: cookie, active-session row, keychain item (queued for the
    // maintenance queue), running session work and the other services' session state. The
    // auth record is the caller's. False before configure.
    bool clear_agent_session(QString *error);
    void schedule_session_keepalive(int delay_ms);
    // The start-up check: validates the session client's cookie while this thread waits
    // without processing events; a rotated cookie is adopted and, for a remembered session,
    // queued for the keychain. An empty result before configure.
    [[nodiscard]] AgentSessionValidationResult validate_current_session();
    // A 401 or 403 another service saw: confirmed against the service before anyone is signed
    // out. The synchronous way answers whether it signed the user out.
    void schedule_auth_rejection_confirmation(int http_status);
    [[nodiscard]] bool confirm_auth_rejected(int http_status);
    void schedule_auth_rejection_confirmation_retry(int http_status, const QString &session_cookie,
                                                    std::uint64_t confirmation_sequence,
                                                    std::uint64_t flow_generation);
    // A confirmation that met an edge challenge waits for its one retry.
    [[nodiscard]] bool rejection_retry_pending() const;

    [[nodiscard]] AgentAuthState &auth_state();
    [[nodiscard]] AgentSessionState &session_state();

    void reset_auth_flow_sensitive_state();
    void set_auth_error(const QString &status_text, const QString &error);
    void set_auth_signed_out();
    void refresh_session_state_from_store(const DesktopEndpointResolver &resolver);
    void apply_persisted_session_snapshot(const AgentSessionPersistenceResult &result);
    void set_session_ready_callback(std::function<void(const QString &)> callback);
    void notify_session_ready(const QString &reason);

    // Empty before configure; the handler may be called on any thread while the service
    // lives, and ignores reports of a session other than the one current when it was made.
    [[nodiscard]] std::function<void(const QString &cookie)>
    make_session_cookie_rotation_handler(const QString &scope, const QString &expected_account);
    // Answers false before configure and once the session it was made for is gone.
    [[nodiscard]] std::function<bool()>
    make_session_cookie_rotation_validity_guard(const QString &expected_account);
    void enqueue_rotated_session_cookie_persistence(const QString &secure_store_service,
                                                    int secure_store_timeout_ms,
                                                    const QString &secure_store_key,
                                                    const QString &session_cookie,
                                                    const QString &scope);

    // Each registration worker runs the hook on its own thread as it is destroyed.
    void set_registration_teardown_hook_for_testing(std::function<void()> hook);
    // Whether a command from the window would still reach a registration worker.
    [[nodiscard]] bool registration_worker_reachable_for_testing() const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

// A check without a verdict (no answer, a server error, an edge challenge): the user stays
// signed in and sees why the session could not be verified.
void keep_unverified_session(AgentSessionState &session, AgentAuthState &auth,
                             const AgentSessionValidationResult &result);

// A service text in one log-safe line: control characters replaced, at most 200 characters.
[[nodiscard]] QString agent_auth_log_text(const QString &text);

} // namespace vorlen::desktop::agent_detail
