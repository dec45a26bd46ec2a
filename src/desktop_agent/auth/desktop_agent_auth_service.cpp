#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "desktop_agent/auth/desktop_agent_session_cookie_rotation.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_ipc/desktop_ipc_types.h"

#include <QDateTime>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>

namespace vorlen::desktop::agent_detail {

namespace {

using SharedReply = std::shared_ptr<AgentIpcReply>;

// The four flows that belong to the session lifecycle; until they exist they answer this.
bool lifecycle_method(const QString &method)
{
    return method == QLatin1String("auth.signOut") || method == QLatin1String("auth.registerAccount")
           || method == QLatin1String("account.execute")
           || method == QLatin1String("auth.confirmRejected");
}

QString status_name(DesktopLoginChallengeStatus status)
{
    return desktop_login_challenge_status_to_string(status);
}

// What every flow job needs to reach the runtime thread again.
struct JobContext
{
    QPointer<QObject> context;
    std::weak_ptr<AgentAuthRuntimeService::Impl> service;
};

struct LoginJob
{
    SharedReply reply;
    QString request_id;
    QString identifier;
    QString password;
    bool remember_me = false;
    QString flow_id;
    QString challenge_id;
    QString mfa_challenge_id;
    QString code;
    bool recovery_code = false;
    std::uint64_t generation = 0;
    QUrl app_base_url;
    QUrl api_base_url;
    QString session_cookie;
    QString secure_store_key;
    QString secure_store_service;
    QString state_store_path;
    bool state_store_open = false;
    int secure_store_timeout_ms = 3500;
    DesktopConfig config;
};

// The short-lived session client of a pool job: its own network access, no secure store, and
// the agent's current cookie when there is one.
std::unique_ptr<DesktopSessionClient> job_session_client(const QUrl &api, const QString &cookie,
                                                         bool allow_local_http)
{
    auto client = std::make_unique<DesktopSessionClient>(api, nullptr, nullptr, nullptr,
                                                         allow_local_http);
    if (!cookie.trimmed().isEmpty())
        (void)client->adopt_rotated_session_cookie(cookie, nullptr, false);
    return client;
}

} // namespace

QString agent_auth_log_text(const QString &text)
{
    QString line = text.left(200);
    for (QChar &c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

struct AgentAuthRuntimeService::Impl : std::enable_shared_from_this<Impl>
{
    std::optional<Dependencies> deps;
    AgentSessionState session;
    AgentAuthState auth;
    QTimer challenge_poll_timer;
    QTimer keepalive_timer;
    QTimer rejection_retry_timer;
    std::atomic<std::uint64_t> flow_generation{0};
    std::mutex session_mutex;
    bool challenge_poll_in_flight = false;
    std::atomic<std::uint64_t> session_epoch{0};
    // Raised at each adoption of a login's cookie: a save only runs for the newest login.
    std::atomic<std::uint64_t> login_sequence{0};
    std::uint64_t keepalive_epoch = 0;
    std::shared_ptr<AgentSessionCookieRotationCoordinator> cookie_rotation =
        std::make_shared<AgentSessionCookieRotationCoordinator>();
    std::function<void(const QString &)> session_ready_callback;
    QMetaObject::Connection poll_connection;
    bool armed = true;

    // --- helpers ---

    bool usable() const { return armed && deps.has_value(); }

    void raise_generation()
    {
        flow_generation.fetch_add(1);
        // Barrier: a worker applying an older result under the mutex has finished.
        const std::lock_guard<std::mutex> barrier(session_mutex);
    }

    QJsonObject publish()
    {
        return deps && deps->publish_snapshot ? deps->publish_snapshot() : QJsonObject();
    }

    void answer(const SharedReply &reply, const QString &request_id, bool ok)
    {
        const QJsonObject snapshot = publish();
        if (!reply || !*reply)
            return;
        AgentIpcReply taken = std::move(*reply);
        *reply = {};
        taken(make_agent_auth_snapshot_response(request_id, ok, snapshot));
    }

    bool allow_local_http() const { return deps && deps->config && deps->config->allow_local_http; }

    QString fallback(const QString &text, const QString &fallback_text) const
    {
        if (deps && deps->fallback_error)
            return deps->fallback_error(text, fallback_text);
        const QString trimmed = text.trimmed();
        return trimmed.isEmpty() ? fallback_text : trimmed;
    }

    JobContext job_context() { return {QPointer<QObject>(deps->command_context), weak_from_this()}; }

    bool enqueue(std::function<void()> job)
    {
        return deps->worker_pool && deps->worker_pool->enqueue(std::move(job));
    }

    // Posts `apply` to the runtime thread; it runs only while the service is still armed.
    template<typename Apply>
    static void post(const JobContext &job, Apply apply)
    {
        if (!job.context)
            return;
        QMetaObject::invokeMethod(
            job.context.data(),
            [service = job.service, apply = std::move(apply)]() mutable {
                const std::shared_ptr<Impl> self = service.lock();
                if (self && self->usable())
                    apply(*self);
            },
            Qt::QueuedConnection);
    }

    // --- records (rules of the auth and session state) ---

    void reset_flow()
    {
        raise_generation();
        challenge_poll_timer.stop();
        rejection_retry_timer.stop();
        challenge_poll_in_flight = false;
        auth.password.fill(QLatin1Char('\0'));
        auth.password.clear();
        auth.remember_me = false;
        auth.challenge_id.clear();
        auth.challenge_url = QUrl();
        auth.mfa_challenge_id.clear();
        auth.mfa_methods.clear();
        auth.challenge_poll_attempts = 0;
        auth.region_redirects = 0;
        auth.busy = false;
        auth.browser_verification_pending = false;
        auth.verification_fallback_visible = false;
        auth.mfa_required = false;
    }

    void set_error(const QString &status_text, const QString &error)
    {
        reset_flow();
        auth.state = QStringLiteral("error");
        auth.status_text = status_text;
        auth.error = error.trimmed().isEmpty() ? status_text : error;
    }

    void apply_persisted(const AgentSessionPersistenceResult &result)
    {
        if (!result.state_store_ok) {
            VF_LOG_WARNING("desktop_agent session_persistence_state_failed error={}",
                           agent_auth_log_text(result.state_store_error));
            return;
        }
        if (!result.active_session)
            return;
        session.active_session = result.active_session;
        session.auth_stale = result.active_session->auth_stale;
        session.restored_without_active_session = false;
    }

    void notify_ready(const QString &reason)
    {
        if (!usable() || !session_ready_callback || !deps->command_context)
            return;
        QTimer::singleShot(0, deps->command_context,
                           [callback = session_ready_callback, reason] { callback(reason); });
    }

    // --- sign-in start and browser verification ---

    void start_sign_in(const QString &identifier, const QString &password, bool remember_me,
                       bool password_sign_in, bool region_retry, const QString &request_id,
                       const SharedReply &reply)
    {
        const QString trimmed = identifier.trimmed();
        if (trimmed.isEmpty()) {
            set_error(QStringLiteral("Sign in failed"),
                      QStringLiteral("Enter your email or username."));
            answer(reply, request_id, false);
            return;
        }
        const QString kept_flow = region_retry ? auth.flow_id : QString();
        const std::int32_t kept_redirects = region_retry ? auth.region_redirects : 0;
        reset_flow();
        auth.flow_id = region_retry && !kept_flow.isEmpty() ? kept_flow
                                                            : new_diagnostic_correlation_id();
        auth.identifier = trimmed;
        auth.password = password;
        auth.remember_me = remember_me;
        auth.region_redirects = kept_redirects;
        auth.busy = true;
        auth.state = QStringLiteral("starting");
        auth.status_text = region_retry ? QStringLiteral("Account region updated")
                                        : QStringLiteral("Starting sign in");
        auth.error.clear();

        const DesktopEndpointSelection selection =
            deps->endpoint_resolver ? deps->endpoint_resolver->endpoint_for_login_identifier(trimmed)
                                    : DesktopEndpointSelection{};
        const QUrl api = selection.api_base_url.isValid() ? selection.api_base_url
                                                          : deps->session_client->api_base_url();
        const std::uint64_t generation = flow_generation.load();
        const QString flow_id = auth.flow_id;
        VF_LOG_INFO("desktop_agent auth flow={} start password_sign_in={} region_retry={} "
                    "identifier_fp={} endpoint={}",
                    flow_id, password_sign_in, region_retry, diagnostic_fingerprint(trimmed),
                    diagnostic_endpoint(api));
        const bool queued = enqueue([job = job_context(), reply, request_id, trimmed, selection,
                                     api, password_sign_in, generation, flow_id,
                                     local = allow_local_http()] {
            DesktopSessionClient client(api, nullptr, nullptr, nullptr, local);
            const DesktopLoginChallengeResult result = client.create_login_challenge(trimmed);
            post(job, [=](Impl &self) {
                self.challenge_created(reply, request_id, selection, password_sign_in, generation,
                                       flow_id, result);
            });
        });
        if (!queued) {
            set_error(QStringLiteral("Could not start sign in"),
                      QStringLiteral("IPC worker is unavailable."));
            answer(reply, request_id, false);
        }
    }

    void challenge_created(const SharedReply &reply, const QString &request_id,
                           const DesktopEndpointSelection &selection, bool password_sign_in,
                           std::uint64_t generation, const QString &flow_id,
                           const DesktopLoginChallengeResult &result)
    {
        if (flow_generation.load() != generation || auth.flow_id != flow_id) {
            answer(reply, request_id, false);
            return;
        }
        auth.busy = false;
        const QString id = result.challenge_id.trimmed();
        if (!result.ok || id.isEmpty()) {
            VF_LOG_WARNING("desktop_agent auth challenge_create_failed flow={} status={} error={}",
                           flow_id, result.http_status, agent_auth_log_text(result.error));
            set_error(QStringLiteral("Could not start sign in"),
                      result.error.trimmed().isEmpty()
                          ? QStringLiteral("Could not start browser verification.")
                          : result.error);
            answer(reply, request_id, false);
            return;
        }
        deps->session_client->set_login_endpoint_selection(selection);
        auth.challenge_id = id;
        // The window opens it in the browser: never an address the rule refuses.
        auth.challenge_url = desktop_url_is_allowed(result.challenge_url, allow_local_http())
                                 ? result.challenge_url
                                 : QUrl();
        auth.mfa_challenge_id.clear();
        auth.mfa_methods.clear();
        auth.challenge_poll_attempts = 0;
        auth.verification_fallback_visible = false;
        auth.mfa_required = false;
        if (result.status == DesktopLoginChallengeStatus::Verified && !auth.password.isEmpty()) {
            submit_sign_in(auth.identifier, auth.password, auth.remember_me, request_id, reply);
            return;
        }
        if (!auth.challenge_url.isValid() || auth.challenge_url.isEmpty()) {
            set_error(QStringLiteral("Could not start sign in"),
                      QStringLiteral("The verification link was not valid."));
            answer(reply, request_id, false);
            return;
        }
        auth.browser_open_token += 1;
        auth.state = QStringLiteral("waiting_browser");
        auth.busy = password_sign_in;
        auth.browser_verification_pending = password_sign_in;
        auth.status_text = password_sign_in ? QStringLiteral("Complete browser check")
                                            : QStringLiteral("Browser verification opened");
        auth.error.clear();
        if (password_sign_in)
            challenge_poll_timer.start();
        else
            challenge_poll_timer.stop();
        answer(reply, request_id, true);
    }

    void poll_challenge()
    {
        if (!usable())
            return;
        if (!auth.browser_verification_pending || auth.challenge_id.trimmed().isEmpty()) {
            challenge_poll_timer.stop();
            challenge_poll_in_flight = false;
            return;
        }
        if (challenge_poll_in_flight)
            return;
        challenge_poll_in_flight = true;
        auth.challenge_poll_attempts += 1;
        const std::uint64_t generation = flow_generation.load();
        const QString flow_id = auth.flow_id;
        const QString challenge_id = auth.challenge_id;
        const QUrl api = deps->session_client->api_base_url();
        const QString cookie = deps->session_client->session_cookie();
        const bool queued = enqueue([job = job_context(), generation, flow_id, challenge_id, api,
                                     cookie, local = allow_local_http()] {
            const DesktopLoginChallengeStatusResult result =
                job_session_client(api, cookie, local)->desktop_login_challenge_status(challenge_id);
            post(job, [=](Impl &self) {
                self.challenge_polled(generation, flow_id, challenge_id, result);
            });
        });
        if (!queued) {
            challenge_poll_in_flight = false;
            auth.error = QStringLiteral("IPC worker is unavailable.");
            if (auth.challenge_poll_attempts > deps->challenge_poll_max_attempts)
                set_error(QStringLiteral("Sign in timed out"),
                          QStringLiteral("Browser verification timed out. Sign in again."));
            publish();
        }
    }

    void challenge_polled(std::uint64_t generation, const QString &flow_id,
                          const QString &challenge_id, const DesktopLoginChallengeStatusResult &result)
    {
        if (flow_generation.load() != generation || auth.flow_id != flow_id
            || auth.challenge_id != challenge_id || !auth.browser_verification_pending)
            return;
        challenge_poll_in_flight = false;
        switch (result.status) {
        case DesktopLoginChallengeStatus::Pending:
        case DesktopLoginChallengeStatus::NetworkError: {
            if (auth.challenge_poll_attempts >= deps->verification_fallback_after_polls)
                auth.verification_fallback_visible = true;
            if (auth.challenge_poll_attempts > deps->challenge_poll_max_attempts) {
                set_error(QStringLiteral("Sign in timed out"),
                          QStringLiteral("Browser verification timed out. Sign in again."));
            } else if (result.status == DesktopLoginChallengeStatus::NetworkError) {
                auth.error = result.error.trimmed().isEmpty()
                                 ? QStringLiteral("Waiting for browser verification.")
                                 : result.error;
            } else {
                auth.error.clear();
                auth.status_text = QStringLiteral("Complete browser check");
            }
            publish();
            return;
        }
        case DesktopLoginChallengeStatus::Verified:
            VF_LOG_INFO("desktop_agent auth flow={} challenge_status_verified attempts={}",
                        auth.flow_id, auth.challenge_poll_attempts);
            challenge_poll_timer.stop();
            submit_sign_in(auth.identifier, auth.password, auth.remember_me, QString(),
                           std::make_shared<AgentIpcReply>([](QJsonObject) {}));
            return;
        default:
            VF_LOG_INFO("desktop_agent auth flow={} challenge_status={} http_status={}", auth.flow_id,
                        status_name(result.status), result.http_status);
            set_error(QStringLiteral("Sign in failed"),
                      deps->challenge_error_message ? deps->challenge_error_message(result)
                                                    : QString());
            publish();
            return;
        }
    }

    // --- submission, second factor and login completion ---

    LoginJob login_job(const SharedReply &reply, const QString &request_id)
    {
        LoginJob job;
        job.reply = reply;
        job.request_id = request_id;
        job.remember_me = auth.remember_me;
        job.flow_id = auth.flow_id;
        job.challenge_id = auth.challenge_id;
        job.mfa_challenge_id = auth.mfa_challenge_id;
        job.app_base_url = deps->session_client->app_base_url();
        job.api_base_url = deps->session_client->api_base_url();
        job.session_cookie = deps->session_client->session_cookie();
        job.secure_store_key = deps->session_client->current_session_secure_store_key();
        job.secure_store_service = session.secure_store_service;
        job.state_store_path = session.state_store_path;
        job.state_store_open = session.state_store_open;
        job.secure_store_timeout_ms = deps->config ? deps->config->secure_store_timeout_ms : 3500;
        if (deps->config)
            job.config = *deps->config;
        return job;
    }

    void submit_sign_in(const QString &identifier, const QString &password, bool remember_me,
                        const QString &request_id, const SharedReply &reply)
    {
        const QString trimmed = identifier.trimmed();
        QString refusal;
        if (trimmed.isEmpty())
            refusal = QStringLiteral("Enter your email or username.");
        else if (password.isEmpty())
            refusal = QStringLiteral("Enter your password.");
        else if (auth.challenge_id.trimmed().isEmpty())
            refusal = QStringLiteral("Open browser verification before signing in.");
        if (!refusal.isEmpty()) {
            set_error(QStringLiteral("Sign in failed"), refusal);
            answer(reply, request_id, false);
            return;
        }
        challenge_poll_timer.stop();
        auth.browser_verification_pending = false;
        auth.verification_fallback_visible = false;
        auth.identifier = trimmed;
        auth.password = password;
        auth.remember_me = remember_me;
        auth.state = QStringLiteral("signing_in");
        auth.busy = true;
        auth.status_text = QStringLiteral("Signing in");
        auth.error.clear();
        raise_generation();

        LoginJob job = login_job(reply, request_id);
        job.generation = flow_generation.load();
        job.identifier = trimmed;
        job.password = password;
        const bool queued = enqueue([context = job_context(), job] {
            const LoginResult result = job_session_client(job.api_base_url, job.session_cookie,
                                                          job.config.allow_local_http)
                                           ->login(
                LoginRequest{job.identifier, job.password, job.remember_me, job.challenge_id});
            if (result.status == LoginStatus::WrongVertical && job.state_store_open) {
                // The account's home routing is what lets the retry pick its region.
                AgentSessionPersistenceRequest routing;
                routing.state_store_path = job.state_store_path;
                routing.persist_state = true;
                routing.config = job.config;
                routing.routing_json = result.body;
                routing.remember_active_session = false;
                routing.remember_routing = true;
                routing.routing_identifier = job.identifier;
                (void)AgentAuthWorkerService::persist_session(routing);
            }
            post(context, [job, result](Impl &self) { self.password_answered(job, result); });
        });
        if (!queued)
            refuse_submission(reply, request_id);
    }

    void refuse_submission(const SharedReply &reply, const QString &request_id)
    {
        auth.busy = false;
        set_error(QStringLiteral("Sign in failed"), QStringLiteral("IPC worker is unavailable."));
        answer(reply, request_id, false);
    }

    void password_answered(const LoginJob &job, const LoginResult &result)
    {
        if (flow_generation.load() != job.generation || auth.flow_id != job.flow_id
            || auth.challenge_id != job.challenge_id) {
            drop_stale_login(job, result);
            answer(job.reply, job.request_id, false);
            return;
        }
        auth.busy = false;
        if (result.status == LoginStatus::Success) {
            complete_login(job, result);
            return;
        }
        if (result.status == LoginStatus::WrongVertical && auth.region_redirects <= 0) {
            auth.region_redirects += 1;
            VF_LOG_INFO("desktop_agent auth flow={} region_redirect", auth.flow_id);
            start_sign_in(job.identifier, job.password, job.remember_me, true, true,
                          job.request_id, job.reply);
            return;
        }
        const bool ok = handle_login_result(result);
        answer(job.reply, job.request_id, ok);
    }

    void submit_mfa_code(const QString &code, bool recovery_code, const QString &request_id,
                         const SharedReply &reply)
    {
        const QString trimmed = code.trimmed();
        if (auth.mfa_challenge_id.trimmed().isEmpty()) {
            set_error(QStringLiteral("Sign in failed"),
                      QStringLiteral("Start sign in before entering a verification code."));
            answer(reply, request_id, false);
            return;
        }
        if (trimmed.isEmpty()) {
            set_error(QStringLiteral("Sign in failed"),
                      recovery_code ? QStringLiteral("Enter a recovery code.")
                                    : QStringLiteral("Enter the verification code."));
            answer(reply, request_id, false);
            return;
        }
        auth.busy = true;
        auth.error.clear();
        auth.status_text = QStringLiteral("Signing in");
        raise_generation();

        LoginJob job = login_job(reply, request_id);
        job.generation = flow_generation.load();
        job.code = trimmed;
        job.recovery_code = recovery_code;
        const bool queued = enqueue([context = job_context(), job] {
            const std::unique_ptr<DesktopSessionClient> client = job_session_client(
                job.api_base_url, job.session_cookie, job.config.allow_local_http);
            const LoginResult result =
                job.recovery_code ? client->complete_recovery_code_login(job.mfa_challenge_id, job.code)
                                  : client->complete_totp_login(job.mfa_challenge_id, job.code);
            post(context, [job, result](Impl &self) { self.code_answered(job, result); });
        });
        if (!queued)
            refuse_submission(reply, request_id);
    }

    void code_answered(const LoginJob &job, const LoginResult &result)
    {
        if (flow_generation.load() != job.generation || auth.flow_id != job.flow_id
            || auth.mfa_challenge_id != job.mfa_challenge_id) {
            drop_stale_login(job, result);
            answer(job.reply, job.request_id, false);
            return;
        }
        auth.busy = false;
        if (result.status == LoginStatus::WrongVertical) {
            set_error(QStringLiteral("Sign in failed"), login_error(result));
            answer(job.reply, job.request_id, false);
            return;
        }
        if (result.status == LoginStatus::Success) {
            complete_login(job, result);
            return;
        }
        const bool ok = handle_login_result(result);
        answer(job.reply, job.request_id, ok);
    }

    QString login_error(const LoginResult &result) const
    {
        return deps->login_error_message ? deps->login_error_message(result) : QString();
    }

    bool handle_login_result(const LoginResult &result)
    {
        VF_LOG_INFO("desktop_agent auth flow={} login_result={}", auth.flow_id,
                    login_status_to_string(result.status));
        if (result.status == LoginStatus::MfaRequired) {
            challenge_poll_timer.stop();
            auth.password.fill(QLatin1Char('\0'));
            auth.password.clear();
            auth.state = QStringLiteral("mfa_required");
            auth.busy = false;
            auth.browser_verification_pending = false;
            auth.verification_fallback_visible = false;
            auth.mfa_required = true;
            auth.mfa_challenge_id = result.challenge_id;
            auth.mfa_methods = result.methods;
            auth.status_text = QStringLiteral("Multi-factor authentication required");
            auth.error.clear();
            return false;
        }
        set_error(QStringLiteral("Sign in failed"), login_error(result));
        return false;
    }

    // A login whose flow is gone leaves nothing behind: not here, not at the service.
    void drop_stale_login(const LoginJob &job, const LoginResult &result)
    {
        if (result.status != LoginStatus::Success)
            return;
        VF_LOG_INFO("desktop_agent auth flow={} stale_login_dropped", job.flow_id);
        log_out_at_service(job.api_base_url, result.session_cookie);
    }

    void log_out_at_service(const QUrl &api, const QString &cookie)
    {
        const QString trimmed = cookie.trimmed();
        if (trimmed.isEmpty() || trimmed == deps->session_client->session_cookie().trimmed())
            return;
        (void)enqueue([api, trimmed, local = allow_local_http()] {
            QString error;
            const bool ok = job_session_client(api, trimmed, local)->logout(&error);
            VF_LOG_INFO("desktop_agent auth stale_session_logout ok={} error={}", ok,
                        agent_auth_log_text(error));
        });
    }

    void complete_login(const LoginJob &job, const LoginResult &result)
    {
        const QString cookie = result.session_cookie.trimmed();
        QString adopt_error;
        if (cookie.isEmpty()
            || !deps->session_client->adopt_rotated_session_cookie(cookie, &adopt_error, false)) {
            set_error(QStringLiteral("Sign in failed"),
                      fallback(adopt_error, QStringLiteral("Sign-in session was not available.")));
            answer(job.reply, job.request_id, false);
            return;
        }
        const std::uint64_t login = login_sequence.fetch_add(1) + 1;
        const std::uint64_t epoch = session_epoch.load();
        session.restore_checked = true;
        session.signed_in = true;
        session.restored_without_active_session = false;
        session.account_email = result.email.trimmed();
        session.error.clear();
        session.auth_stale = false;
        auth.state = QStringLiteral("signed_in");
        auth.status_text = QStringLiteral("Signed in");
        auth.error.clear();
        auth.identifier.clear();
        reset_flow();
        VF_LOG_INFO("desktop_agent auth flow={} signed_in remember_me={}", job.flow_id,
                    job.remember_me);

        AgentSessionPersistenceRequest save;
        save.state_store_path = job.state_store_path;
        save.persist_state = job.state_store_open;
        save.config = job.config;
        save.routing_json = result.body;
        save.app_base_url = job.app_base_url;
        save.api_base_url = job.api_base_url;
        save.secure_store_service = job.secure_store_service;
        save.secure_store_key = job.secure_store_key;
        save.secure_store_timeout_ms = job.secure_store_timeout_ms;
        save.session_cookie = cookie;
        save.remember = job.remember_me;
        save.persist_secure_store = true;
        save.remember_active_session = true;
        save.session_expires_at = result.web_session.expires_at;
        save.last_validated_at = QDateTime::currentSecsSinceEpoch();

        std::weak_ptr<Impl> weak = weak_from_this();
        const bool queued = enqueue([context = job_context(), weak, save, login, epoch, job,
                                     cookie] {
            bool skipped = true;
            AgentSessionPersistenceResult saved;
            if (const std::shared_ptr<Impl> self = weak.lock()) {
                const std::lock_guard<std::mutex> lock(self->session_mutex);
                if (self->session_epoch.load() == epoch && self->login_sequence.load() == login) {
                    saved = AgentAuthWorkerService::persist_session(save);
                    skipped = false;
                }
            }
            post(context, [=](Impl &s) { s.login_saved(job, cookie, login, epoch, skipped, saved); });
        });
        if (!queued) {
            AgentSessionPersistenceResult refused;
            refused.secure_store_ok = false;
            refused.secure_store_error = QStringLiteral("IPC worker is unavailable.");
            login_saved(job, cookie, login, epoch, false, refused);
        }
    }

    void login_saved(const LoginJob &job, const QString &cookie, std::uint64_t login,
                     std::uint64_t epoch, bool skipped, const AgentSessionPersistenceResult &saved)
    {
        if (skipped || session_epoch.load() != epoch || login_sequence.load() != login) {
            VF_LOG_INFO("desktop_agent auth flow={} login_save_outdated skipped={}", job.flow_id,
                        skipped);
            log_out_at_service(job.api_base_url, cookie);
            answer(job.reply, job.request_id, false);
            return;
        }
        apply_persisted(saved);
        if (job.remember_me)
            keepalive_timer.start();
        else
            keepalive_timer.stop();
        notify_ready(QStringLiteral("sign-in"));
        bool ok = true;
        if (!saved.secure_store_ok) {
            const QString message =
                !saved.secure_store_error.trimmed().isEmpty() ? saved.secure_store_error
                : job.remember_me
                    ? QStringLiteral("Signed in, but the session could not be saved.")
                    : QStringLiteral(
                          "Signed in, but the previous remembered session could not be removed.");
            session.error = message;
            auth.error = message;
            auth.status_text = message;
            ok = false;
            VF_LOG_WARNING("desktop_agent auth flow={} session_save_failed error={}", job.flow_id,
                           agent_auth_log_text(message));
        }
        answer(job.reply, job.request_id, ok);
    }
};

AgentAuthRuntimeService::AgentAuthRuntimeService(int challenge_poll_interval_ms,
                                                 int keepalive_interval_ms)
    : d(std::make_shared<Impl>())
{
    d->challenge_poll_timer.setInterval(std::max(challenge_poll_interval_ms, 1));
    d->keepalive_timer.setSingleShot(true);
    d->keepalive_timer.setInterval(std::max(keepalive_interval_ms, 1));
    d->rejection_retry_timer.setSingleShot(true);
}

AgentAuthRuntimeService::~AgentAuthRuntimeService()
{
    QObject::disconnect(d->poll_connection);
}

const QStringList &AgentAuthRuntimeService::ipc_methods()
{
    return agent_auth_ipc_methods();
}

void AgentAuthRuntimeService::configure(Dependencies dependencies)
{
    QObject::disconnect(d->poll_connection);
    d->rejection_retry_timer.stop();
    d->deps = std::move(dependencies);
    d->session_ready_callback = {};
    d->poll_connection = QObject::connect(&d->challenge_poll_timer, &QTimer::timeout,
                                          d->deps->command_context,
                                          [impl = d.get()] { impl->poll_challenge(); });
    // The keep-alive run belongs to the session lifecycle; until then the timer only arms.
}

void AgentAuthRuntimeService::handle_ipc(const QJsonObject &request, AgentIpcReply reply)
{
    const QString id = ipc::request_id(request);
    if (!d->usable()) {
        reply(ipc::make_error_response(id, QStringLiteral("ipc_unavailable"),
                                       QStringLiteral("Authentication runtime is unavailable"),
                                       true));
        return;
    }
    const QString method = ipc::request_method(request);
    const QJsonObject params = ipc::request_params(request);
    const auto shared = std::make_shared<AgentIpcReply>(std::move(reply));
    const auto text = [&params](const char *key) {
        return params.value(QLatin1String(key)).toString();
    };
    if (method == QLatin1String("auth.startSignIn")) {
        d->start_sign_in(text("identifier"), text("password"),
                         params.value(QStringLiteral("remember_me")).toBool(false), true, false, id,
                         shared);
    } else if (method == QLatin1String("auth.beginSignIn")) {
        d->start_sign_in(text("identifier"), QString(), false, false, false, id, shared);
    } else if (method == QLatin1String("auth.submitSignIn")) {
        d->submit_sign_in(text("identifier"), text("password"),
                          params.value(QStringLiteral("remember_me")).toBool(false), id, shared);
    } else if (method == QLatin1String("auth.submitTotp")) {
        d->submit_mfa_code(text("code"), false, id, shared);
    } else if (method == QLatin1String("auth.submitRecoveryCode")) {
        d->submit_mfa_code(text("recovery_code"), true, id, shared);
    } else if (lifecycle_method(method)) {
        (*shared)(ipc::make_error_response(
            id, QStringLiteral("method_not_found"),
            QStringLiteral("This request is not available in this version."), false));
    }
}

void AgentAuthRuntimeService::move_timers_to_thread(QThread *thread)
{
    d->challenge_poll_timer.moveToThread(thread);
    d->keepalive_timer.moveToThread(thread);
    d->rejection_retry_timer.moveToThread(thread);
}

void AgentAuthRuntimeService::stop_timers()
{
    d->challenge_poll_timer.stop();
    d->keepalive_timer.stop();
    d->rejection_retry_timer.stop();
    d->keepalive_epoch += 1;
}

void AgentAuthRuntimeService::disarm()
{
    stop_timers();
    QObject::disconnect(d->poll_connection);
    d->armed = false;
    d->session_ready_callback = {};
}

AgentAuthState &AgentAuthRuntimeService::auth_state()
{
    return d->auth;
}

AgentSessionState &AgentAuthRuntimeService::session_state()
{
    return d->session;
}

void AgentAuthRuntimeService::reset_auth_flow_sensitive_state()
{
    d->reset_flow();
}

void AgentAuthRuntimeService::set_auth_error(const QString &status_text, const QString &error)
{
    d->set_error(status_text, error);
}

void AgentAuthRuntimeService::set_auth_signed_out()
{
    d->reset_flow();
    d->session.restored_without_active_session = false;
    d->auth.state = QStringLiteral("signed_out");
    d->auth.flow_id.clear();
    d->auth.identifier.clear();
    d->auth.error.clear();
    d->auth.status_text = QStringLiteral("Signed out");
}

void AgentAuthRuntimeService::refresh_session_state_from_store(
    const DesktopEndpointResolver &resolver)
{
    d->session.active_session = resolver.active_session();
    if (d->session.active_session) {
        d->session.restored_without_active_session = false;
        d->session.auth_stale = d->session.active_session->auth_stale;
    } else {
        d->session.auth_stale = false;
    }
}

void AgentAuthRuntimeService::apply_persisted_session_snapshot(
    const AgentSessionPersistenceResult &result)
{
    d->apply_persisted(result);
}

void AgentAuthRuntimeService::set_session_ready_callback(
    std::function<void(const QString &)> callback)
{
    d->session_ready_callback = std::move(callback);
}

void AgentAuthRuntimeService::notify_session_ready(const QString &reason)
{
    d->notify_ready(reason);
}

namespace {

// What a rotation handler remembers of the session it was made for.
struct RotationScope
{
    std::uint64_t session_epoch = 0;
    QString global_account_guid;
    QString secure_store_key;
    QString secure_store_service;
    int secure_store_timeout_ms = 3500;
    bool remembered = false;
    bool restored_without_active_session = false;
    bool valid = false;
};

} // namespace

std::function<void(const QString &)>
AgentAuthRuntimeService::make_session_cookie_rotation_handler(const QString &scope_name,
                                                              const QString &expected_account)
{
    if (!d->usable())
        return {};
    RotationScope scope;
    scope.session_epoch = d->session_epoch.load();
    scope.secure_store_service = d->session.secure_store_service;
    scope.secure_store_timeout_ms = d->deps->config ? d->deps->config->secure_store_timeout_ms
                                                    : 3500;
    const QString expected = expected_account.trimmed();
    if (d->session.signed_in) {
        if (d->session.active_session) {
            scope.global_account_guid = d->session.active_session->global_account_guid.trimmed();
            scope.secure_store_key = d->session.active_session->secure_store_key.trimmed();
            scope.remembered = d->session.active_session->remembered;
            scope.valid = expected.isEmpty() || expected == scope.global_account_guid;
        } else if (d->session.restored_without_active_session) {
            scope.secure_store_key =
                d->deps->session_client->current_session_secure_store_key().trimmed();
            scope.remembered = true;
            scope.restored_without_active_session = true;
            scope.valid = expected.isEmpty();
        }
    }
    QPointer<QObject> context(d->deps->command_context);
    std::shared_ptr<AgentSessionCookieRotationCoordinator> coordinator = d->cookie_rotation;
    std::weak_ptr<Impl> weak = d;
    AgentAuthRuntimeService *service = this;
    return [context, coordinator, weak, service, scope, scope_name](const QString &reported) {
        const QString cookie = reported.trimmed();
        if (!context || cookie.isEmpty())
            return;
        const std::uint64_t n = coordinator->report_sequence.fetch_add(1) + 1;
        QMetaObject::invokeMethod(
            context.data(),
            [coordinator, weak, service, scope, scope_name, n, cookie] {
                const std::shared_ptr<Impl> self = weak.lock();
                if (!self || !self->usable())
                    return;
                if (self->session_epoch.load() != scope.session_epoch)
                    return;
                if (n <= coordinator->last_report_sequence)
                    return;
                coordinator->last_report_sequence = n;
                if (!scope.valid || !self->session.signed_in)
                    return;
                if (const auto &row = self->session.active_session) {
                    if (!scope.global_account_guid.isEmpty()
                        && row->global_account_guid.trimmed() != scope.global_account_guid)
                        return;
                    if (!scope.secure_store_key.isEmpty()
                        && row->secure_store_key.trimmed() != scope.secure_store_key)
                        return;
                } else if (!scope.restored_without_active_session
                           || !self->session.restored_without_active_session) {
                    return;
                }
                DesktopSessionClient *client = self->deps->session_client;
                if (client->session_cookie().trimmed() == cookie)
                    return;
                QString error;
                if (!client->adopt_rotated_session_cookie(cookie, &error, false)) {
                    VF_LOG_WARNING("desktop_agent {} rotated_cookie_adopt_failed error={}",
                                   scope_name, agent_auth_log_text(error));
                    return;
                }
                if (scope.remembered && !scope.secure_store_key.isEmpty())
                    service->enqueue_rotated_session_cookie_persistence(
                        scope.secure_store_service, scope.secure_store_timeout_ms,
                        scope.secure_store_key, cookie, scope_name);
            },
            Qt::QueuedConnection);
    };
}

std::function<bool()>
AgentAuthRuntimeService::make_session_cookie_rotation_validity_guard(const QString &expected_account)
{
    if (!d->usable())
        return [] { return false; };
    const std::uint64_t epoch = d->session_epoch.load();
    const QString expected = expected_account.trimmed();
    QString account;
    QString key;
    if (d->session.active_session) {
        account = d->session.active_session->global_account_guid.trimmed();
        key = d->session.active_session->secure_store_key.trimmed();
    }
    const bool restored = d->session.restored_without_active_session;
    std::weak_ptr<Impl> weak = d;
    return [weak, epoch, expected, account, key, restored] {
        const std::shared_ptr<Impl> self = weak.lock();
        if (!self || self->session_epoch.load() != epoch || !self->session.signed_in)
            return false;
        if (const auto &row = self->session.active_session) {
            const QString guid = row->global_account_guid.trimmed();
            return (expected.isEmpty() || guid == expected) && (account.isEmpty() || guid == account)
                   && (key.isEmpty() || row->secure_store_key.trimmed() == key);
        }
        return restored && self->session.restored_without_active_session && expected.isEmpty();
    };
}

void AgentAuthRuntimeService::enqueue_rotated_session_cookie_persistence(
    const QString &secure_store_service, int secure_store_timeout_ms,
    const QString &secure_store_key, const QString &session_cookie, const QString &scope)
{
    if (!d->usable())
        return;
    AgentRotatedCookieWrite write;
    write.secure_store_key = secure_store_key.trimmed();
    write.session_cookie = session_cookie.trimmed();
    if (write.secure_store_key.isEmpty() || write.session_cookie.isEmpty())
        return;
    write.secure_store_service = secure_store_service;
    write.secure_store_timeout_ms = secure_store_timeout_ms;
    write.scope = scope;
    const std::shared_ptr<AgentSessionCookieRotationCoordinator> coordinator = d->cookie_rotation;
    write.epoch = coordinator->persistence_epoch.load();
    write.sequence = coordinator->persistence_sequence.fetch_add(1) + 1;
    coordinator->latest_persistence_sequence.store(write.sequence);
    if (!d->enqueue([coordinator, write] { perform_rotated_cookie_write(*coordinator, write); }))
        VF_LOG_WARNING("desktop_agent {} rotated_cookie_persist_worker_unavailable", scope);
}

} // namespace vorlen::desktop::agent_detail
