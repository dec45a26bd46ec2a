/*
 * Runs the agent's sign-in, second-factor, sign-out, registration and session checks as one state
 * machine on the thread of the command context. A request arrives in handle_ipc(), changes the
 * shared auth and session records there, and hands blocking work to the worker pool, a keep-alive
 * thread or the registration thread. The outcome is posted back to the runtime thread, where
 * counters and copied ids decide whether it still belongs to the current flow or session before it
 * may touch the records. A successful login is adopted in memory first and saved afterwards, and
 * its reply waits for that save. configure() has to come before requests can be served, and
 * disarm() makes results that arrive later be dropped.
 */
#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "desktop_agent/auth/desktop_agent_session_cookie_rotation.h"
#include "desktop_agent/ipc/desktop_agent_ipc_blocking_worker_pool.h"
#include "desktop_agent/ipc/desktop_agent_ipc_method_registry.h"
#include "desktop_agent/ipc/desktop_agent_ipc_snapshot_responses.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_config.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "desktop_ipc/desktop_ipc_types.h"
#include "native_client/account_client.h"
#include "native_client/registration_worker.h"
#include "native_client/serialized_http_client.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <vector>

namespace vorlen::desktop::agent_detail {

namespace {

using SharedReply = std::shared_ptr<AgentIpcReply>;

QString status_name(DesktopLoginChallengeStatus status)
{
    return desktop_login_challenge_status_to_string(status);
}

// What every flow job needs to reach the runtime thread again.
struct JobContext
{
    // Both links are weak, so a job waiting in the pool keeps neither the command context nor the
    // service alive. post() checks the context on the worker and locks the service only once it is
    // back on the runtime thread.
    QPointer<QObject> context;
    std::weak_ptr<AgentAuthRuntimeService::Impl> service;
};

// Values copied on the runtime thread before a login request is queued, so that the worker never
// reads the auth or session records itself. The same copy travels back with the answer, where the
// generation, flow id and challenge ids are compared with the current ones to recognise a stale
// result.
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
    // login_job() leaves this at 0. The caller fills it in after raise_generation(), because a
    // value taken earlier would make the job's own answer look stale.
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
    // A blank cookie gives a client without a session. The result of the adoption is ignored on
    // purpose: the job makes its request in either case, and its outcome is judged by the
    // service's answer.
    if (!cookie.trimmed().isEmpty())
        (void)client->adopt_rotated_session_cookie(cookie, nullptr, false);
    return client;
}

} // namespace

// Handles a validation that neither succeeded nor was refused: the user stays signed in and only
// the messages change. session.error and the status text repeat the result's own error for a
// challenge page alone, while auth.error takes whatever text there is. With the error "timeout"
// and no challenge, the first two say "Could not verify session" and auth.error says "timeout".
void keep_unverified_session(AgentSessionState &session, AgentAuthState &auth,
                             const AgentSessionValidationResult &result)
{
    session.restore_checked = true;
    session.signed_in = true;
    session.error = result.cloudflare_challenge && !result.error.trimmed().isEmpty()
                        ? result.error
                        : QStringLiteral("Could not verify session");
    auth.state = QStringLiteral("signed_in");
    auth.status_text = session.error;
    auth.error = result.error.trimmed().isEmpty() ? session.error : result.error;
}

// Makes text from outside fit for one log line: at most 200 UTF-16 units, with line-breaking
// characters turned into spaces. The replacement is one for one, so "a\r\nb" becomes "a", two
// spaces and "b", and the length does not grow past the cut.
QString agent_auth_log_text(const QString &text)
{
    QString line = text.left(200);
    for (QChar &c : line) {
        // Newline, carriage return and tab fall under Other_Control. The Unicode line and
        // paragraph separators have categories of their own, so they must be named here or they
        // would still split the line.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    return line;
}

// Holds the state behind the public service. It lives in a shared_ptr so that jobs and handlers
// can keep weak references to it and find out later whether it still exists. The records are
// changed on the runtime thread; what workers check, such as the generation, epoch and login
// counters, is atomic and is compared under session_mutex where a write depends on it.
struct AgentAuthRuntimeService::Impl : std::enable_shared_from_this<Impl>
{
    // Empty until configure() runs. Most methods below dereference it without a check, so public
    // entry points test usable() first or, like clear_session(), test it themselves.
    std::optional<Dependencies> deps;
    AgentSessionState session;
    AgentAuthState auth;
    // This timer repeats until it is stopped, giving one poll attempt per tick. The keep-alive and
    // retry timers are made single-shot in the constructor, so each of their runs has to be
    // scheduled again by the code that handles the previous one.
    QTimer challenge_poll_timer;
    QTimer keepalive_timer;
    QTimer rejection_retry_timer;
    // Identifies the current flow. A job remembers the value it started under, and a different
    // value on its return means that a reset, a newer submission or a cleared session came in
    // between. It is atomic because the confirmation job also reads it on a worker.
    std::atomic<std::uint64_t> flow_generation{0};
    // A worker holds this while it checks the counters and writes the session, so that check and
    // write are one step. raise_generation() takes it only to wait for such a write to end.
    std::mutex session_mutex;
    // Keeps polls from overlapping when an answer takes longer than the timer interval.
    bool challenge_poll_in_flight = false;
    // Identifies the session rather than the flow: clear_session() raises it, a login does not.
    // Login saves and cookie rotation handlers compare it, since they have to outlive the flow
    // reset that ends a successful sign-in but not the end of the session.
    std::atomic<std::uint64_t> session_epoch{0};
    // Raised at each adoption of a login's cookie: a save only runs for the newest login.
    std::atomic<std::uint64_t> login_sequence{0};
    // The number of the newest keep-alive. clear_session() and stop_timers() raise it too, without
    // starting a validation, which is how they disown one that is still running.
    std::uint64_t keepalive_epoch = 0;
    // The user's own sign-out is under way, and whether the service refused the session
    // meanwhile (the logout itself ends it there).
    bool signing_out = false;
    bool rejected_while_signing_out = false;
    // Shared with queued cookie writes and with rotation handlers, which may run after this object
    // is gone. It carries the counters that put reports and writes in order.
    std::shared_ptr<AgentSessionCookieRotationCoordinator> cookie_rotation =
        std::make_shared<AgentSessionCookieRotationCoordinator>();
    std::function<void(const QString &)> session_ready_callback;
    QMetaObject::Connection poll_connection;
    // Cleared by disarm() and not set again by configure(). From then on usable() is false, so
    // posted results and timer handlers do nothing.
    bool armed = true;
    // For the handlers it makes on behalf of account operations.
    AgentAuthRuntimeService *service_handle = nullptr;

    // --- helpers ---

    bool usable() const { return armed && deps.has_value(); }

    // Makes every job started under the old value stale. The order matters: the counter moves
    // first and the lock is taken second, so a worker already past its check has finished writing
    // when this returns, and one that gets the lock later sees the new value and skips. Never call
    // it while holding session_mutex, which is not recursive. It can block for as long as a save
    // takes.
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

    // Publishes the state first, so that the snapshot in the reply and the one others receive show
    // the same moment. Publishing happens even when there is no reply left to send.
    void answer(const SharedReply &reply, const QString &request_id, bool ok)
    {
        const QJsonObject snapshot = publish();
        if (!reply || !*reply)
            return;
        // The reply is taken out and its shared holder emptied before the call. Several paths hold
        // the same SharedReply, and whichever comes second finds nothing to call, so a request is
        // answered at most once.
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

    // Reads the dependencies, so it may be used only after configure(), and has to be called on
    // the runtime thread before the job is queued rather than inside the job.
    JobContext job_context() { return {QPointer<QObject>(deps->command_context), weak_from_this()}; }

    // Returns false when there is no pool or the pool does not take the job. Callers treat that as
    // work that will not happen and answer the request or undo their "busy" state themselves.
    bool enqueue(std::function<void()> job)
    {
        return deps->worker_pool && deps->worker_pool->enqueue(std::move(job));
    }

    // Posts `apply` to the runtime thread; it runs only while the service is still armed.
    template<typename Apply>
    static void post(const JobContext &job, Apply apply)
    {
        // Runs on the worker. Without a context there is no runtime thread to return to, so the
        // result is dropped.
        if (!job.context)
            return;
        QMetaObject::invokeMethod(
            job.context.data(),
            [service = job.service, apply = std::move(apply)]() mutable {
                // The service is locked here, on the runtime thread, and not on the worker, so
                // that the check of usable() and the change made by `apply` happen without a
                // disarm() between them.
                const std::shared_ptr<Impl> self = service.lock();
                if (self && self->usable())
                    apply(*self);
            },
            Qt::QueuedConnection);
    }

    // --- records (rules of the auth and session state) ---

    void reset_flow()
    {
        // Registration and sign-in write the same auth record, so a reset for either one ends a
        // running registration first. The flow id, identifier, state and texts are left as they
        // are: callers set those afterwards, and complete_login() relies on the "Signed in" text
        // surviving the reset.
        cancel_registration();
        // From here on, answers of earlier jobs count as stale. A caller that starts new work must
        // therefore read flow_generation after reset_flow() and not before it.
        raise_generation();
        signing_out = false;
        rejected_while_signing_out = false;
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
        // Allows the next flow a region redirect of its own. start_sign_in() saves the count
        // before the reset and puts it back for a region retry; otherwise two regions pointing at
        // each other could keep the flow going round.
        auth.region_redirects = 0;
        auth.busy = false;
        auth.browser_verification_pending = false;
        auth.verification_fallback_visible = false;
        auth.mfa_required = false;
    }

    // Ends the flow with an error. Because it resets everything first, the challenge,
    // second-factor id and password are gone afterwards and the user begins again. A blank error
    // is replaced by the status text, so the error field is not left empty next to the state
    // "error".
    void set_error(const QString &status_text, const QString &error)
    {
        reset_flow();
        auth.state = QStringLiteral("error");
        auth.status_text = status_text;
        auth.error = error.trimmed().isEmpty() ? status_text : error;
    }

    // Takes over the stored session row after a save. If the state store failed, or gave no row,
    // the record in memory is left as it was. With a row, restored_without_active_session is
    // switched off, and remembered() then goes by the row instead of that flag.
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
        // The callback runs from the event loop and not from inside this call, so the caller can
        // finish changing its state and answer first. It is copied into the timer's function,
        // which makes later changes to session_ready_callback harmless to a notice already on its
        // way.
        QTimer::singleShot(0, deps->command_context,
                           [callback = session_ready_callback, reason] { callback(reason); });
    }

    // --- sign-in start and browser verification ---

    void start_sign_in(const QString &identifier, const QString &password, bool remember_me,
                       bool password_sign_in, bool region_retry, const QString &request_id,
                       const SharedReply &reply)
    {
        // Serves both ways to sign in. With password_sign_in the browser check is polled and the
        // password submitted as soon as the check passes; without it the browser is opened and the
        // caller sends the password later through submit_sign_in(). A region retry comes through
        // here as well and keeps its flow id.
        const QString trimmed = identifier.trimmed();
        if (trimmed.isEmpty()) {
            set_error(QStringLiteral("Sign in failed"),
                      QStringLiteral("Enter your email or username."));
            answer(reply, request_id, false);
            return;
        }
        // Read before reset_flow(), which sets the redirect count to 0. After a first wrong-region
        // answer the count is 1 and is carried over, so a second such answer finds 1 instead of 0
        // and ends as a normal sign-in error.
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

        // The resolver picks the endpoint for this identifier, which is how a region retry reaches
        // another address than the first attempt. When there is no resolver, or its choice has no
        // valid address, the session client's present address is used.
        const DesktopEndpointSelection selection =
            deps->endpoint_resolver ? deps->endpoint_resolver->endpoint_for_login_identifier(trimmed)
                                    : DesktopEndpointSelection{};
        const QUrl api = selection.api_base_url.isValid() ? selection.api_base_url
                                                          : deps->session_client->api_base_url();
        // Taken after reset_flow() raised it. The job carries this number, and challenge_created()
        // accepts the answer only while it is still current.
        const std::uint64_t generation = flow_generation.load();
        const QString flow_id = auth.flow_id;
        // The identifier is logged as a fingerprint and the address in its diagnostic form, so
        // neither the email nor the user name is written out by this line.
        VF_LOG_INFO("desktop_agent auth flow={} start password_sign_in={} region_retry={} "
                    "identifier_fp={} endpoint={}",
                    flow_id, password_sign_in, region_retry, diagnostic_fingerprint(trimmed),
                    diagnostic_endpoint(api));
        const bool queued = enqueue([job = job_context(), reply, request_id, trimmed, selection,
                                     api, password_sign_in, generation, flow_id,
                                     local = allow_local_http()] {
            // Unlike the status polls, this request uses a client that has not been given the
            // current session cookie.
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
        // Another flow owns the auth record by now, so nothing in it is touched. The old request
        // still gets its reply, because nobody else would send it.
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
        // The session client moves to the chosen endpoint only after the challenge exists there. A
        // start that failed above leaves it on its former address. Polls and submissions read
        // their address from this client, so they go where the challenge was made.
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
        // When the service asks for no browser check and a password is at hand, it is submitted at
        // once, before the link is even looked at. A flow begun without a password has an empty
        // one here and goes on to the browser.
        if (result.status == DesktopLoginChallengeStatus::Verified && !auth.password.isEmpty()) {
            submit_sign_in(auth.identifier, auth.password, auth.remember_me, request_id, reply);
            return;
        }
        // A link that the rule above turned into an empty address ends the flow here, rather than
        // leaving the user waiting for a page that will not open.
        if (!auth.challenge_url.isValid() || auth.challenge_url.isEmpty()) {
            set_error(QStringLiteral("Could not start sign in"),
                      QStringLiteral("The verification link was not valid."));
            answer(reply, request_id, false);
            return;
        }
        // A count and not a flag, so that a second link to open shows up as a change even when its
        // address equals the first.
        auth.browser_open_token += 1;
        auth.state = QStringLiteral("waiting_browser");
        // Without a password the user still has to type it, so the flow is not marked busy and no
        // polling is started; submit_sign_in() takes over when the password arrives.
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

    // Handles one tick of the poll timer. It asks for the challenge's status on a worker and
    // leaves the decision to challenge_polled().
    void poll_challenge()
    {
        if (!usable())
            return;
        // The timer can tick once more after the waiting ended, so it is stopped here too.
        if (!auth.browser_verification_pending || auth.challenge_id.trimmed().isEmpty()) {
            challenge_poll_timer.stop();
            challenge_poll_in_flight = false;
            return;
        }
        if (challenge_poll_in_flight)
            return;
        challenge_poll_in_flight = true;
        // Counts requests and not ticks: a tick that finds a poll still running returned above
        // without counting. The time until the limit therefore grows when the service is slow to
        // answer.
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
        // No answer will come, so the in-flight mark is taken back for the next tick to try again.
        // The attempt stays counted, which means a pool that keeps refusing also runs into the
        // timeout instead of polling for ever.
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
        // An answer for another flow or challenge, or for one already submitted, is ignored. The
        // in-flight mark is left alone in that case, as it may by now stand for a poll of the
        // newer flow.
        if (flow_generation.load() != generation || auth.flow_id != flow_id
            || auth.challenge_id != challenge_id || !auth.browser_verification_pending)
            return;
        challenge_poll_in_flight = false;
        switch (result.status) {
        case DesktopLoginChallengeStatus::Pending:
        case DesktopLoginChallengeStatus::NetworkError: {
            // The two limits are compared differently. With a fallback limit of 3 the fallback
            // shows on the third unfinished answer; with a maximum of 10 the tenth still waits and
            // the eleventh ends the flow.
            if (auth.challenge_poll_attempts >= deps->verification_fallback_after_polls)
                auth.verification_fallback_visible = true;
            if (auth.challenge_poll_attempts > deps->challenge_poll_max_attempts) {
                set_error(QStringLiteral("Sign in timed out"),
                          QStringLiteral("Browser verification timed out. Sign in again."));
            } else if (result.status == DesktopLoginChallengeStatus::NetworkError) {
                // A network failure counts as an attempt like a pending answer but does not end
                // the flow. Its text is shown in the error field while polling goes on, and the
                // next pending answer clears it.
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
            // No request is waiting at this point, since the one that started the sign-in was
            // answered when the browser was opened. An empty reply function stands in, and the
            // result reaches the window through the snapshots that answer() publishes.
            submit_sign_in(auth.identifier, auth.password, auth.remember_me, QString(),
                           std::make_shared<AgentIpcReply>([](QJsonObject) {}));
            return;
        default:
            VF_LOG_INFO("desktop_agent auth flow={} challenge_status={} http_status={}", auth.flow_id,
                        status_name(result.status), result.http_status);
            // A status other than the three above is final. If no message function is configured
            // the error is empty, and set_error() then shows "Sign in failed" in its place.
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
        // Collects what a login request and the later save will need. It does not fill in the
        // generation, identifier, password or code; the two submit methods add them after raising
        // the generation.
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
        // The key and store of the session are fixed at submission. The save after a successful
        // login uses these copies, not whatever the session client reports when the answer comes
        // back.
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
        // Submits the password, either for a request of the user or from a verified poll. A
        // refusal goes through set_error() and so ends the flow: an empty password also discards
        // the browser challenge, and the user has to start over.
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
        // Without this a later tick could find the challenge verified and submit the same password
        // a second time.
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
        // Outdates an earlier submission and a poll already on its way. The state is raised but
        // not reset, because the challenge id is still needed for the request and for matching its
        // answer.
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
            // Runs on the worker before the answer is posted. The retry looks up its endpoint on
            // the runtime thread after that post, so the routing has been handed to the store by
            // then. Only routing is written here, no session: the account is not signed in yet.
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

    // Takes the password's answer back on the runtime thread. It ends in one of five ways: stale
    // and dropped, signed in, started again in another region, a second factor asked for, or an
    // error.
    void password_answered(const LoginJob &job, const LoginResult &result)
    {
        // The challenge id is compared as well as the flow, since a region retry keeps the flow id
        // while it gets a new challenge.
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
        // At most one move per sign-in. The count is raised before the restart, which carries it
        // over, so a second wrong-region answer falls through to handle_login_result() and is
        // shown as an error.
        if (result.status == LoginStatus::WrongVertical && auth.region_redirects <= 0) {
            auth.region_redirects += 1;
            VF_LOG_INFO("desktop_agent auth flow={} region_redirect", auth.flow_id);
            // The job's own copies are passed and not auth.identifier and auth.password.
            // start_sign_in() takes references and calls reset_flow(), which would empty the
            // password it was given before it could store it again.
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
        // Both checks end the flow when they fail. An empty code therefore clears the
        // second-factor challenge too, and the user has to sign in from the beginning.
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
        // A code sent while an earlier one is being checked replaces it. If the earlier one turns
        // out to have succeeded, code_answered() sees the old generation and that extra session is
        // logged out at the service.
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
        // No region retry is possible at this stage: the password was wiped when the second factor
        // was asked for, and this job carries only the code. The wrong region is therefore
        // reported as an error.
        if (result.status == LoginStatus::WrongVertical) {
            set_error(QStringLiteral("Sign in failed"), login_error(result));
            answer(job.reply, job.request_id, false);
            return;
        }
        if (result.status == LoginStatus::Success) {
            complete_login(job, result);
            return;
        }
        // A wrong code ends the flow through set_error(). If the service asks for a second factor
        // again, the new challenge id and methods replace the old ones and the user can go on.
        const bool ok = handle_login_result(result);
        answer(job.reply, job.request_id, ok);
    }

    QString login_error(const LoginResult &result) const
    {
        return deps->login_error_message ? deps->login_error_message(result) : QString();
    }

    // Deals with answers that are not a success. It returns false even when a second factor is
    // wanted, because the sign-in is not complete; the caller learns what to do next from the
    // state "mfa_required" in the snapshot sent with the reply.
    bool handle_login_result(const LoginResult &result)
    {
        VF_LOG_INFO("desktop_agent auth flow={} login_result={}", auth.flow_id,
                    login_status_to_string(result.status));
        // reset_flow() is not used here, since it would wipe the flow that the code has to
        // continue. The flow id stays, and the new challenge id is stored for submit_mfa_code() to
        // send and for code_answered() to compare.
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
        // Uses the address the login was made against. A region change may have moved the session
        // client elsewhere since then, where this cookie would not belong.
        log_out_at_service(job.api_base_url, result.session_cookie);
    }

    void log_out_at_service(const QUrl &api, const QString &cookie)
    {
        const QString trimmed = cookie.trimmed();
        // The cookie in use is never logged out here. If a dropped login gave the same cookie as
        // the current session, the request would end the session the user is working in.
        if (trimmed.isEmpty() || trimmed == deps->session_client->session_cookie().trimmed())
            return;
        (void)enqueue([api, trimmed, local = allow_local_http()] {
            QString error;
            const bool ok = job_session_client(api, trimmed, local)->logout(&error);
            VF_LOG_INFO("desktop_agent auth stale_session_logout ok={} error={}", ok,
                        agent_auth_log_text(error));
        });
    }

    // Turns a successful answer into the current session. The order is: adopt the cookie, number
    // the login, fill in the records, reset the flow, then queue the save. If the cookie is
    // missing or not accepted, the flow ends with an error before the session record is changed.
    // The request is answered by login_saved(), not here.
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
        // fetch_add() returns the old value, so the first login gets number 1. Together with the
        // epoch it travels with the save, which is carried out only while both are unchanged: no
        // later login and no cleared session in between.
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
        // This raises the flow generation, so the generation can no longer tell whether the save
        // is still wanted. That is why the save is checked against the session epoch and the login
        // number instead.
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
        // The save is queued even when the login is not to be remembered. In that case
        // login_saved() reports a failure as an earlier remembered session that could not be
        // removed, so skipping the save would leave that session's removal undone.
        save.remember = job.remember_me;
        save.persist_secure_store = true;
        save.remember_active_session = true;
        save.session_expires_at = result.web_session.expires_at;
        save.last_validated_at = QDateTime::currentSecsSinceEpoch();

        std::weak_ptr<Impl> weak = weak_from_this();
        const bool queued = enqueue([context = job_context(), weak, save, login, epoch, job,
                                     cookie] {
            // Stays true when the service is gone or the login has been overtaken, so that
            // login_saved() can tell "not attempted" from "attempted and failed".
            bool skipped = true;
            AgentSessionPersistenceResult saved;
            if (const std::shared_ptr<Impl> self = weak.lock()) {
                // The check and the write share one lock. clear_session() raises the epoch and
                // then waits for this lock, so either this write is finished before the secure
                // removal is queued, or the check fails and nothing is written.
                const std::lock_guard<std::mutex> lock(self->session_mutex);
                if (self->session_epoch.load() == epoch && self->login_sequence.load() == login) {
                    saved = AgentAuthWorkerService::persist_session(save);
                    skipped = false;
                }
            }
            post(context, [=](Impl &s) { s.login_saved(job, cookie, login, epoch, skipped, saved); });
        });
        // A full queue does not undo the login. It is treated like a save that failed: the user
        // stays signed in with a message, and `skipped` is false so that the session is not logged
        // out again.
        if (!queued) {
            AgentSessionPersistenceResult refused;
            refused.secure_store_ok = false;
            refused.secure_store_error = QStringLiteral("IPC worker is unavailable.");
            login_saved(job, cookie, login, epoch, false, refused);
        }
    }

    // Finishes a login once its save is over and sends the delayed reply. A login that was
    // overtaken is logged out at the service instead, unless its cookie is still the current one,
    // which log_out_at_service() checks.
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
        // Only a remembered session is kept alive. Stopping the timer otherwise also ends the
        // schedule of a previous session that was remembered.
        if (job.remember_me)
            keepalive_timer.start(deps->keepalive_interval_ms);
        else
            keepalive_timer.stop();
        notify_ready(QStringLiteral("sign-in"));
        bool ok = true;
        // The reply says false although the session works and notify_ready() has already been
        // asked to run. The failure concerns storage alone, so signed_in and the state "signed_in"
        // stay and only the messages change. The store's own text is preferred; the two built-in
        // ones depend on whether the session was to be remembered.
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

    // --- session lifecycle: clearing, sign-out, keep-alive, confirmation ---

    bool keepalive_in_flight = false;
    // The number of the newest confirmation of a refusal. Starting another one or clearing the
    // session raises it, and an answer or a waiting retry with an older number is then ignored.
    std::uint64_t rejection_confirmation_sequence = 0;
    // What a delayed retry has to find unchanged when its timer fires: the same confirmation, the
    // same flow and the same cookie. The HTTP status is kept only to be passed on.
    struct RejectionRetry
    {
        int http_status = 0;
        QString session_cookie;
        std::uint64_t confirmation_sequence = 0;
        std::uint64_t flow_generation = 0;
    };
    // Holds at most one waiting retry. It is emptied when the timer fires, when a newer
    // confirmation is asked for and when the session is cleared.
    std::optional<RejectionRetry> pending_rejection_retry;
    QMetaObject::Connection keepalive_connection;
    QMetaObject::Connection retry_connection;
    // Keep-alive validations still running or not yet reaped.
    std::vector<std::unique_ptr<QThread>> keepalive_threads;
    // One thread object used for one registration after another. register_account() refuses while
    // it runs, so two workers never share it.
    QThread registration_thread;
    // The worker is destroyed on its own thread once that thread ends. It lets go of the link
    // there, under the lock, before its destruction begins, so this thread reaches it only
    // under the lock and only while it is whole.
    struct RegistrationLink
    {
        std::mutex mutex;
        native::RegistrationWorker *worker = nullptr;
    };
    std::shared_ptr<RegistrationLink> registration_link;
    // Each registration gets its own flag, shared with the worker and the signal handlers. Turning
    // it off therefore stops the results of that registration without touching the next one.
    std::shared_ptr<std::atomic_bool> registration_running;
    std::function<void()> registration_teardown_hook;

    // Runs `use` with the worker under the link's lock; false when there is none.
    template<typename Use>
    bool with_registration_worker(Use use) const
    {
        // The copy keeps the link, and with it the locked mutex, alive even if registration_link
        // is replaced. `use` runs while the lock is held, so it must be short and must not call
        // this method again or wait for the registration thread, which needs the same lock to
        // finish.
        const std::shared_ptr<RegistrationLink> link = registration_link;
        if (!link)
            return false;
        std::lock_guard lock(link->mutex);
        if (!link->worker)
            return false;
        use(link->worker);
        return true;
    }

    bool registration_worker_reachable() const
    {
        return with_registration_worker([](native::RegistrationWorker *) {});
    }

    // Trimmed, and so is the cookie in validation_request(). Comparisons between the two rely on
    // that; a stray space would make an unchanged session look replaced.
    QString current_cookie() const { return deps->session_client->session_cookie().trimmed(); }

    // The stored row decides when there is one. A session restored without a row counts as
    // remembered, so it is kept alive and its rotated cookies are written.
    bool remembered() const
    {
        return session.active_session ? session.active_session->remembered
                                      : session.restored_without_active_session;
    }

    void refresh()
    {
        if (deps->refresh_session_state)
            deps->refresh_session_state();
    }

    // Loads the session from storage only when the client has no cookie in memory. A failed
    // restore is not reported separately: it shows as an empty result, which callers treat as "no
    // session".
    QString restored_cookie()
    {
        if (current_cookie().isEmpty()) {
            QString ignored;
            (void)deps->session_client->restore_session(&ignored);
        }
        return current_cookie();
    }

    // Asks a registration to end without waiting for it. The flag goes off first, so results
    // already queued are ignored; then the worker is told to cancel, its thread to quit, and its
    // waiting requests to stop. stop_threads() is what waits. Calling this with nothing running
    // does no harm.
    void cancel_registration()
    {
        if (registration_running) {
            registration_running->store(false);
            (void)with_registration_worker([](native::RegistrationWorker *worker) {
                QMetaObject::invokeMethod(worker, "cancel", Qt::QueuedConnection);
            });
        }
        // The worker waits in the serialized client's requests, which the quit alone leaves
        // running for their whole request time.
        registration_thread.quit();
        native::SerializedHttpClient::end_waits_of(&registration_thread);
    }

    // Ends the session on this device without contacting the service. It first makes everything
    // under way outdated, then drops the cookie and the stored entries, and last clears the
    // dependent states. The auth record's state and texts are not set here; callers such as
    // sign_in_required() do that afterwards. It fails only without dependencies.
    bool clear_session(QString *error)
    {
        if (!deps) {
            if (error)
                *error = QStringLiteral("Session runtime dependencies are unavailable.");
            return false;
        }
        if (deps->invalidate_vault_checkpoints)
            deps->invalidate_vault_checkpoints();
        // The session a sign-out under way meant to end is gone, and its claim on refusals too.
        signing_out = false;
        rejected_while_signing_out = false;
        rejection_confirmation_sequence += 1;
        // Raised before raise_generation() further down. That call waits for a login save which
        // passed its check under the old epoch, so the secure removal queued later is not
        // overtaken by it.
        session_epoch.fetch_add(1);
        {
            // A rotated-cookie write in progress ends before the removal is queued.
            const std::lock_guard<std::mutex> lock(cookie_rotation->persistence_mutex);
            // Every queued cookie write carries the epoch it was made under, so writes still
            // waiting can be recognised as belonging to the ended session. Holding the mutex makes
            // this wait for a write that is already running.
            cookie_rotation->persistence_epoch.fetch_add(1);
            cookie_rotation->latest_persistence_sequence.store(0);
        }
        raise_generation();
        challenge_poll_in_flight = false;
        keepalive_timer.stop();
        rejection_retry_timer.stop();
        pending_rejection_retry.reset();
        // A keep-alive answer of this session must not record it again.
        keepalive_epoch += 1;
        keepalive_in_flight = false;
        // Fetched before clear_active_session() below, because it is the key of the active session
        // and is asked for by that description.
        const QString key = deps->endpoint_resolver
                                ? deps->endpoint_resolver->secure_store_key_for_active_session()
                                : QString();
        deps->session_client->end_session();
        if (session.secure_store_available && deps->queue_secure_removes
            && !key.trimmed().isEmpty())
            deps->queue_secure_removes({key}, QStringLiteral("session-clear-cleanup"));
        if (deps->endpoint_resolver)
            deps->endpoint_resolver->clear_active_session();
        // Comes after the resolver was cleared, so that the session record follows the stores and
        // does not keep the old row.
        refresh();
        session.restore_checked = true;
        session.signed_in = false;
        session.restored_without_active_session = false;
        session.account_email.clear();
        session.error.clear();
        // Run last, when signed_in is already false and the cookie is gone, so these functions see
        // the signed-out state. Pointers are used to go through the callbacks without copying
        // them, and unset ones are passed over.
        for (const auto *clear : {&deps->clear_teams_state, &deps->clear_relay_state,
                                  &deps->clear_vault_state}) {
            if (*clear)
                (*clear)();
        }
        if (error)
            error->clear();
        return true;
    }

    // Resets the flow and also clears the flow id and identifier, which reset_flow() keeps. It
    // changes how the state is shown and not the session itself; signed_in and the cookie are the
    // business of clear_session().
    void set_signed_out()
    {
        reset_flow();
        session.restored_without_active_session = false;
        auth.state = QStringLiteral("signed_out");
        auth.flow_id.clear();
        auth.identifier.clear();
        auth.error.clear();
        auth.status_text = QStringLiteral("Signed out");
    }

    // A refusal seen while the user's sign-out runs is usually of that very logout: the
    // sign-out ends the session and says "Signed out", not "Sign in required".
    bool leave_rejection_to_sign_out()
    {
        if (!signing_out)
            return false;
        // Remembered for signed_out(), which counts the sign-out as successful even if the logout
        // request itself failed.
        rejected_while_signing_out = true;
        VF_LOG_INFO("desktop_agent auth rejection_during_sign_out");
        return true;
    }

    void sign_in_required()
    {
        (void)clear_session(nullptr);
        // The order of these steps matters: clear_session() empties session.error and
        // set_signed_out() writes "Signed out", so the text "Sign in required" has to be set after
        // both.
        set_signed_out();
        session.error = QStringLiteral("Sign in required");
        auth.status_text = QStringLiteral("Sign in required");
    }

    // Ends the session at the service first and on this device only after the answer, in
    // signed_out(). The session therefore stays usable while the request runs and survives a
    // failed attempt.
    void sign_out(const QString &request_id, const SharedReply &reply)
    {
        reset_flow();
        // Set after reset_flow(), which clears it. While it is true, a refusal found by a
        // keep-alive or confirmation is left to this sign-out.
        signing_out = true;
        auth.busy = true;
        auth.status_text = QStringLiteral("Signing out");
        auth.error.clear();
        const std::uint64_t generation = flow_generation.load();
        const QString cookie = current_cookie();
        const QUrl api = session.active_session && session.active_session->api_base_url.isValid()
                             ? session.active_session->api_base_url
                             : deps->session_client->api_base_url();
        const QString key = deps->endpoint_resolver
                                ? deps->endpoint_resolver->secure_store_key_for_active_session()
                                : QString();
        const QString service = session.secure_store_service;
        const int timeout = deps->config ? deps->config->secure_store_timeout_ms : 3500;
        const bool queued = enqueue([job = job_context(), request_id, reply, generation, cookie,
                                     api, key, service, timeout, local = allow_local_http()] {
            QString sent = cookie;
            // With no cookie in memory, a remembered session may still be in the secure store. It
            // is read here on the worker, since the store may take up to its timeout. The cookie
            // is used for this request only and is not adopted.
            if (sent.isEmpty() && !key.trimmed().isEmpty()) {
                if (const std::unique_ptr<SecureStore> store =
                        make_platform_secure_store(service, timeout)) {
                    QString ignored;
                    if (const std::optional<QString> stored = store->read_text(key, &ignored))
                        sent = stored->trimmed();
                }
            }
            // Stays true when there is no cookie to send: there is nothing to end at the service,
            // and the local cleanup in signed_out() still has to run.
            bool success = true;
            QString error;
            if (!sent.isEmpty()) {
                DesktopHttpFailureKind kind = DesktopHttpFailureKind::Other;
                success = job_session_client(api, sent, local)->logout(&error, &kind);
                // The service no longer knows the session: it is already signed out there.
                if (!success && kind == DesktopHttpFailureKind::AuthenticationRequired)
                    success = true;
            }
            post(job, [=](Impl &self) {
                self.signed_out(request_id, reply, cookie, generation, success, error);
            });
        });
        if (!queued) {
            // No sign-out runs, so a refusal from here on is the service's own again.
            signing_out = false;
            auth.busy = false;
            auth.state = QStringLiteral("error");
            auth.status_text = QStringLiteral("Sign out failed");
            auth.error = QStringLiteral("IPC worker is unavailable.");
            answer(reply, request_id, false);
        }
    }

    void signed_out(const QString &request_id, const SharedReply &reply, const QString &cookie,
                    std::uint64_t generation, bool success, const QString &error)
    {
        // A newer flow or a cleared session has taken over and its state must stand. The sign-out
        // mark needs no handling here, since both reset_flow() and clear_session() have switched
        // it off.
        if (flow_generation.load() != generation) {
            answer(reply, request_id, false);
            return;
        }
        // The service already refused the session: whatever the logout met, it is over there.
        success = success || rejected_while_signing_out;
        signing_out = false;
        rejected_while_signing_out = false;
        // Compared with the cookie that was in memory at the start, not with one read from the
        // store, because the latter never became current. If the cookie differs, the logout was
        // about another one, and the present session is kept and its state shown.
        const bool changed = current_cookie() != cookie;
        auth.busy = false;
        if (changed) {
            auth.state = session.signed_in ? QStringLiteral("signed_in")
                                           : QStringLiteral("signed_out");
            auth.status_text = QStringLiteral("Sign out was superseded by a session change");
            auth.error = auth.status_text;
            answer(reply, request_id, false);
            return;
        }
        if (success) {
            (void)clear_session(nullptr);
            set_signed_out();
            VF_LOG_INFO("desktop_agent auth signed_out");
            answer(reply, request_id, true);
            return;
        }
        // The session stays: only the auth state says "error", while signed_in and the cookie are
        // unchanged, so the user can try again.
        auth.state = QStringLiteral("error");
        auth.status_text = QStringLiteral("Sign out failed");
        auth.error = error.trimmed().isEmpty() ? QStringLiteral("Could not sign out.") : error;
        VF_LOG_WARNING("desktop_agent auth sign_out_failed error={}", agent_auth_log_text(error));
        answer(reply, request_id, false);
    }

    // Collects everything a validation needs on the runtime thread. Addresses and key come from
    // the stored row when it has them and from the session client otherwise, field by field: a row
    // with a valid API address but no key gives its address together with the client's key.
    AgentSessionValidationRequest validation_request() const
    {
        const std::optional<DesktopActiveSession> &row = session.active_session;
        const DesktopSessionClient &client = *deps->session_client;
        AgentSessionValidationRequest request;
        request.app_base_url = row && !row->app_base_url.isEmpty() ? row->app_base_url
                                                                   : client.app_base_url();
        request.api_base_url = row && row->api_base_url.isValid() ? row->api_base_url
                                                                  : client.api_base_url();
        // This copy also serves to recognise the session later: an answer is applied only if the
        // current cookie still equals it.
        request.session_cookie = client.session_cookie().trimmed();
        request.secure_store_service = session.secure_store_service;
        request.secure_store_key = row && !row->secure_store_key.trimmed().isEmpty()
                                       ? row->secure_store_key
                                       : client.current_session_secure_store_key();
        request.secure_store_timeout_ms = deps->config ? deps->config->secure_store_timeout_ms
                                                       : 3500;
        request.timeout_ms = deps->config ? deps->config->network_timeout_ms : 30000;
        request.remembered = remembered();
        // Rotated cookies are written only through the newest-only queue.
        request.persist_rotated_cookie = false;
        request.allow_local_http = allow_local_http();
        return request;
    }

    // A rotated cookie of a validation: adopted without writing; a remembered session's goes
    // to the newest-only queue. The log prefix names the caller.
    void adopt_rotated(const AgentSessionValidationRequest &request,
                       const AgentSessionValidationResult &result, const char *prefix,
                       const QString &scope)
    {
        // Nothing happens when the answer brought no cookie or the one that was sent. Otherwise
        // the new one is adopted first, and it is queued for writing only if that worked and the
        // session was remembered when the request was made.
        const QString rotated = result.rotated_session_cookie.trimmed();
        if (rotated.isEmpty() || rotated == request.session_cookie)
            return;
        QString error;
        if (!deps->session_client->adopt_rotated_session_cookie(rotated, &error, false)) {
            VF_LOG_WARNING("desktop_agent {} rotation_adopt_failed error={}", prefix,
                           agent_auth_log_text(error));
            return;
        }
        if (request.remembered)
            enqueue_rotated_write(request.secure_store_service, request.secure_store_timeout_ms,
                                  request.secure_store_key, rotated, scope);
    }

    // Queues a rotated cookie for the secure store under a number and an epoch. Without a key or a
    // cookie there is nothing to write. If the pool refuses, the cookie is still current in memory
    // and only the stored copy falls behind.
    void enqueue_rotated_write(const QString &service, int timeout, const QString &key,
                               const QString &cookie, const QString &scope)
    {
        AgentRotatedCookieWrite write;
        write.secure_store_key = key.trimmed();
        write.session_cookie = cookie.trimmed();
        if (write.secure_store_key.isEmpty() || write.session_cookie.isEmpty())
            return;
        write.secure_store_service = service;
        write.secure_store_timeout_ms = timeout;
        write.scope = scope;
        const std::shared_ptr<AgentSessionCookieRotationCoordinator> coordinator = cookie_rotation;
        write.epoch = coordinator->persistence_epoch.load();
        // Numbers start at 1. If two rotations follow quickly they get 1 and 2 and the latest
        // number becomes 2, so the write with number 1 can tell that it is outdated. The latest
        // number is stored before the job is queued; a job that starts at once then finds its own
        // number there.
        write.sequence = coordinator->persistence_sequence.fetch_add(1) + 1;
        coordinator->latest_persistence_sequence.store(write.sequence);
        if (!enqueue([coordinator, write] { perform_rotated_cookie_write(*coordinator, write); }))
            VF_LOG_WARNING("desktop_agent {} rotated_cookie_persist_worker_unavailable", scope);
    }

    void keep_unverified(const AgentSessionValidationResult &result)
    {
        keep_unverified_session(session, auth, result);
    }

    // Records a successful check and removes the messages of an earlier failed one. The email is
    // replaced by the one in the answer, so an answer without it leaves the field empty.
    void mark_validated(const AgentSessionValidationResult &result)
    {
        session.restore_checked = true;
        session.signed_in = true;
        session.account_email = result.body.value(QStringLiteral("email")).toString().trimmed();
        session.error.clear();
        auth.state = QStringLiteral("signed_in");
        auth.status_text = QStringLiteral("Signed in");
        auth.error.clear();
    }

    // `persistent` is optional: std::nullopt means that the answer did not say whether the session
    // is persistent, which is different from "not persistent".
    void remember_validated(const AgentSessionValidationResult &result, const QUrl &app,
                            const QUrl &api, const QString &key, std::optional<bool> persistent)
    {
        if (deps->remember_active_session)
            (void)deps->remember_active_session(result.body, app, api, key, persistent,
                                                result.expires_at,
                                                QDateTime::currentSecsSinceEpoch());
    }

    // Stops the timer before the checks, so a session that is signed out, not remembered or
    // without a cookie ends up with no keep-alive at all. A negative delay becomes 0, which means
    // the next turn of the event loop.
    void schedule_keepalive(int delay_ms)
    {
        keepalive_timer.stop();
        refresh();
        if (!session.signed_in || !remembered())
            return;
        if (restored_cookie().isEmpty())
            return;
        keepalive_timer.start(std::max(delay_ms, 0));
    }

    void run_keepalive()
    {
        if (!usable())
            return;
        // Busy times only put the check off: the timer is armed again with the shorter busy delay,
        // because a single-shot timer that has fired does not come back by itself.
        if (deps->background_work_allowed && !deps->background_work_allowed()) {
            schedule_keepalive(deps->keepalive_busy_retry_ms);
            return;
        }
        // Validations do not overlap. The next one is tried after the retry delay instead.
        if (keepalive_in_flight) {
            schedule_keepalive(deps->retry_delay_ms);
            return;
        }
        refresh();
        if (!session.signed_in || !remembered() || restored_cookie().isEmpty())
            return;
        const AgentSessionValidationRequest request = validation_request();
        keepalive_in_flight = true;
        keepalive_epoch += 1;
        // keepalive_done() accepts only the answer with the newest number. The thread gets its own
        // copy of the number and of the request, and does not read the members.
        const std::uint64_t sequence = keepalive_epoch;
        reap_keepalive_threads();
        // The validation blocks on the network, so it has a low-priority thread of its own and
        // does not occupy a pool worker that requests may be waiting for.
        std::unique_ptr<QThread> thread(QThread::create([job = job_context(), request, sequence] {
            const AgentSessionValidationResult result =
                AgentAuthWorkerService::validate_session(request);
            post(job, [=](Impl &self) { self.keepalive_done(request, result, sequence); });
        }));
        thread->start(QThread::LowPriority);
        keepalive_threads.push_back(std::move(thread));
    }

    // Finished threads are kept until the next keep-alive or stop_threads(), because the posted
    // result does not remove them. Only finished ones may be erased: destroying a QThread that
    // still runs aborts the process.
    void reap_keepalive_threads()
    {
        std::erase_if(keepalive_threads,
                      [](const std::unique_ptr<QThread> &thread) { return thread->isFinished(); });
    }

    void keepalive_done(const AgentSessionValidationRequest &request,
                        const AgentSessionValidationResult &result, std::uint64_t sequence)
    {
        // The number moved because the session was cleared, the timers were stopped or a newer
        // check began. Whatever moved it decides about the timer and the in-flight mark.
        if (sequence != keepalive_epoch)
            return;
        keepalive_in_flight = false;
        // An answer about a cookie replaced meanwhile (a rotation, a new sign-in) says nothing
        // about the current one: its rotated cookie or its refusal must not win over it.
        if (current_cookie() != request.session_cookie) {
            // Keeps the schedule going for the new cookie, but does not push back a time that the
            // sign-in which replaced it may already have set.
            if (!keepalive_timer.isActive())
                schedule_keepalive(deps->keepalive_interval_ms);
            return;
        }
        if (result.ok) {
            adopt_rotated(request, result, "session_keepalive", QStringLiteral("session_keepalive"));
            // The service's statement about the session wins when there is one. Otherwise the
            // session counts as it did when the request was made.
            const bool persistent = result.has_web_session ? result.persistent : request.remembered;
            remember_validated(result, request.app_base_url, request.api_base_url,
                               request.secure_store_key, persistent);
            mark_validated(result);
            VF_LOG_DEBUG("desktop_agent session_keepalive ok persistent={} expires_at={}",
                         persistent, result.expires_at);
            // Not persistent: disarmed here, whatever the stored record still says.
            if (persistent)
                schedule_keepalive(deps->keepalive_interval_ms);
            else
                keepalive_timer.stop();
            notify_ready(QStringLiteral("session-keepalive"));
            publish();
            return;
        }
        if (result.auth_rejected) {
            if (leave_rejection_to_sign_out())
                return;
            sign_in_required();
            VF_LOG_INFO("desktop_agent session_keepalive auth_rejected status={}",
                        result.http_status);
            publish();
            return;
        }
        // Neither valid nor refused, for example without a network. The user stays signed in and
        // the check is repeated after the retry delay instead of the normal interval.
        keep_unverified(result);
        VF_LOG_WARNING("desktop_agent session_keepalive transient_failure status={} error={}",
                       result.http_status, agent_auth_log_text(result.error));
        schedule_keepalive(deps->retry_delay_ms);
        publish();
    }

    // Checks a reported 401 or 403 on the calling thread and returns true only if the session is
    // confirmed as refused. The caller waits for the network. False covers a valid session,
    // another status and a check that could not be completed, so it is no proof that the session
    // works.
    bool confirm_rejection(int http_status)
    {
        if (http_status != 401 && http_status != 403)
            return false;
        // With no cookie even in storage there is nothing to validate, so the refusal counts as
        // confirmed at once.
        if (restored_cookie().isEmpty()) {
            sign_in_required();
            return true;
        }
        const AgentSessionValidationRequest request = validation_request();
        const AgentSessionValidationResult result =
            AgentAuthWorkerService::validate_session_without_events(request);
        if (result.ok) {
            adopt_rotated(request, result, "auth_confirm_rejected",
                          QStringLiteral("auth_confirm_rejected"));
            const DesktopSessionClient &client = *deps->session_client;
            // The addresses and key are read from the client after the adoption and not from the
            // request, so the record describes the client as it is now. std::nullopt is passed
            // when the answer had no information about the web session.
            remember_validated(result, client.app_base_url(), client.api_base_url(),
                               client.current_session_secure_store_key(),
                               result.has_web_session ? std::optional<bool>(result.persistent)
                                                      : std::nullopt);
            mark_validated(result);
            schedule_keepalive(deps->keepalive_interval_ms);
            return false;
        }
        // Returns true during a sign-out as well: the refusal is real, only the cleanup and the
        // message are left to the sign-out.
        if (result.auth_rejected) {
            if (!leave_rejection_to_sign_out())
                sign_in_required();
            return true;
        }
        keep_unverified(result);
        // Only a challenge page leads to a retry; for other failures the session is just kept as
        // unverified. The new number makes this retry replace the claim of any earlier
        // confirmation.
        if (result.cloudflare_challenge) {
            rejection_confirmation_sequence += 1;
            schedule_retry(http_status, request.session_cookie, rejection_confirmation_sequence,
                           flow_generation.load());
        }
        return false;
    }

    // Keeps the refusal for one later check. A retry that was waiting is replaced, not added to.
    // Without a cookie there would be nothing to compare when the timer fires, so none is
    // scheduled.
    void schedule_retry(int http_status, const QString &cookie, std::uint64_t sequence,
                        std::uint64_t generation)
    {
        if ((http_status != 401 && http_status != 403) || !usable() || cookie.trimmed().isEmpty())
            return;
        rejection_retry_timer.stop();
        pending_rejection_retry = RejectionRetry{http_status, cookie.trimmed(), sequence, generation};
        rejection_retry_timer.start(std::max(deps->retry_delay_ms, 0));
    }

    void retry_fired()
    {
        if (!usable() || !pending_rejection_retry)
            return;
        // Copied and cleared before the checks, so that the retry is used up whatever they decide.
        const RejectionRetry retry = *pending_rejection_retry;
        pending_rejection_retry.reset();
        // Any change since the refusal makes the retry pointless: a newer confirmation, another
        // flow, a rotated or replaced cookie, or a sign-out.
        if (retry.confirmation_sequence != rejection_confirmation_sequence
            || retry.flow_generation != flow_generation.load()
            || retry.session_cookie != current_cookie() || !session.signed_in)
            return;
        // `true` marks this as the retry. confirmation_done() does not schedule another after it,
        // so a lasting challenge page does not lead to endless checks.
        start_confirmation(retry.http_status, true, retry.flow_generation, QString(), nullptr);
    }

    // Travels with the check and back. The request holds the cookie it was made for; the sequence
    // and generation tell whether the answer is still wanted. An empty reply means that no request
    // is waiting for the result.
    struct Confirmation
    {
        AgentSessionValidationRequest request;
        int http_status = 0;
        bool retry = false;
        std::uint64_t sequence = 0;
        std::uint64_t generation = 0;
        QString request_id;
        SharedReply reply; // the IPC way only
    };

    // `confirmed` says that the refusal is real, so a session found valid is answered with false.
    // The snapshot is published even when there is no reply, which is how the asynchronous way
    // makes its result known.
    void answer_confirmation(const Confirmation &c, bool confirmed)
    {
        const QJsonObject snapshot = publish();
        if (!c.reply || !*c.reply)
            return;
        AgentIpcReply taken = std::move(*c.reply);
        *c.reply = {};
        taken(make_agent_auth_confirmation_snapshot_response(c.request_id, confirmed, snapshot));
    }

    // The asynchronous way (no reply) and the IPC way; the caller has checked the status.
    void start_confirmation(int http_status, bool retry, std::uint64_t generation,
                            const QString &request_id, const SharedReply &reply)
    {
        Confirmation c;
        c.request = validation_request();
        c.http_status = http_status;
        c.retry = retry;
        c.generation = generation;
        c.request_id = request_id;
        c.reply = reply;
        // Raised for each check, so when two overlap only the answer of the later one is applied.
        rejection_confirmation_sequence += 1;
        c.sequence = rejection_confirmation_sequence;
        AgentSessionPersistenceRequest save;
        save.state_store_path = session.state_store_path;
        save.persist_state = session.state_store_open;
        if (deps->config)
            save.config = *deps->config;
        const bool queued = enqueue([job = job_context(), c, save]() mutable {
            AgentSessionValidationResult result =
                AgentAuthWorkerService::validate_session(c.request);
            AgentSessionPersistenceResult saved;
            if (result.ok) {
                const std::shared_ptr<Impl> self = job.service.lock();
                if (self) {
                    // The validation above ran without the lock, since it may take as long as the
                    // network does. Only the check of the generation and the write are done under
                    // it, so raise_generation() can wait for them to end.
                    const std::lock_guard<std::mutex> lock(self->session_mutex);
                    if (self->flow_generation.load() == c.generation) {
                        save.routing_json = result.body;
                        save.app_base_url = c.request.app_base_url;
                        save.api_base_url = c.request.api_base_url;
                        save.secure_store_service = c.request.secure_store_service;
                        save.secure_store_key = c.request.secure_store_key;
                        save.secure_store_timeout_ms = c.request.secure_store_timeout_ms;
                        save.session_cookie = result.rotated_session_cookie;
                        save.remember = result.has_web_session ? result.persistent
                                                               : c.request.remembered;
                        // Only the session row is written here. The cookie is passed along in the
                        // request but not stored, because confirmation_done() sends it to the
                        // numbered queue, where an older write cannot replace a newer one.
                        save.persist_secure_store = false;
                        save.session_expires_at = result.expires_at;
                        save.last_validated_at = QDateTime::currentSecsSinceEpoch();
                        saved = AgentAuthWorkerService::persist_session(save);
                    }
                }
            }
            post(job, [=](Impl &s) { s.confirmation_done(c, result, saved); });
        });
        if (queued)
            return;
        // Without a worker nothing is confirmed. A waiting request gets false and an error text;
        // the asynchronous way only logs and leaves the state as it was.
        if (reply) {
            auth.error = QStringLiteral("IPC worker is unavailable.");
            answer_confirmation(c, false);
        } else {
            VF_LOG_WARNING("desktop_agent ipc_auth_rejection_validation_worker_unavailable "
                           "status={}",
                           http_status);
        }
    }

    void confirmation_done(const Confirmation &c, const AgentSessionValidationResult &result,
                           const AgentSessionPersistenceResult &saved)
    {
        const bool ipc = c.reply != nullptr;
        // Three things may have moved on: the flow, the newest confirmation and the cookie. In
        // each case the answer speaks of the past. A waiting request is told "not confirmed", and
        // the records stay untouched.
        if (flow_generation.load() != c.generation
            || rejection_confirmation_sequence != c.sequence
            || current_cookie() != c.request.session_cookie) {
            if (ipc)
                answer_confirmation(c, false);
            return;
        }
        if (result.auth_rejected) {
            if (leave_rejection_to_sign_out()) {
                answer_confirmation(c, true);
                return;
            }
            sign_in_required();
            if (!ipc)
                VF_LOG_INFO("desktop_agent ipc_auth_rejection_confirmed status={}",
                            result.http_status);
            answer_confirmation(c, true);
            return;
        }
        if (result.ok) {
            // The rotated cookie goes to the newest-only queue, never straight to the store.
            adopt_rotated(c.request, result, ipc ? "auth_confirm_rejected" : "ipc_auth_rejection",
                          ipc ? QStringLiteral("auth_confirm_rejected")
                              : QStringLiteral("ipc_auth_rejection"));
            const bool persistent = result.has_web_session ? result.persistent
                                                           : c.request.remembered;
            apply_persisted(saved);
            mark_validated(result);
            if (persistent)
                keepalive_timer.start(deps->keepalive_interval_ms);
            else
                keepalive_timer.stop();
            answer_confirmation(c, false);
            return;
        }
        // The two ways treat an unfinished check differently. A request gets an answer, so the
        // session is marked as unverified with any failure. Without a request, failures other than
        // a challenge page are passed over silently below.
        if (ipc) {
            keep_unverified(result);
            if (result.cloudflare_challenge)
                schedule_retry(c.http_status, c.request.session_cookie, c.sequence, c.generation);
            answer_confirmation(c, false);
            return;
        }
        if (!result.cloudflare_challenge)
            return;
        session.restore_checked = true;
        session.signed_in = true;
        session.error = result.error.trimmed().isEmpty() ? desktop_cloudflare_challenge_message()
                                                         : result.error;
        auth.state = QStringLiteral("signed_in");
        auth.status_text = session.error;
        auth.error = session.error;
        // The first check may schedule one retry; the retry itself may not. The same sequence
        // number is handed on, so the retry is dropped if another confirmation starts before it
        // fires.
        if (!c.retry)
            schedule_retry(c.http_status, c.request.session_cookie, c.sequence, c.generation);
        VF_LOG_WARNING("desktop_agent ipc_auth_rejection_validation_cloudflare_challenge "
                       "status={} error={}",
                       result.http_status, agent_auth_log_text(result.error));
        publish();
    }

    void confirm_rejected_ipc(const QJsonObject &params, const QString &request_id,
                              const SharedReply &reply)
    {
        const QJsonValue value = params.value(QStringLiteral("http_status"));
        // A missing status or one that is not a number becomes 0, which the next check answers
        // with "not confirmed".
        const int status = value.isDouble() ? value.toInt() : 0;
        Confirmation refused;
        refused.request_id = request_id;
        refused.reply = reply;
        if (status != 401 && status != 403) {
            answer_confirmation(refused, false);
            return;
        }
        // This request starts a fresh check, so a waiting retry for an earlier refusal is no
        // longer needed.
        rejection_retry_timer.stop();
        pending_rejection_retry.reset();
        if (current_cookie().isEmpty()) {
            sign_in_required();
            answer_confirmation(refused, true);
            return;
        }
        start_confirmation(status, false, flow_generation.load(), request_id, reply);
    }

    // --- registration and account operations ---

    void register_account(const QJsonObject &params, const QString &request_id,
                          const SharedReply &reply)
    {
        const QString username = params.value(QStringLiteral("username")).toString();
        const QString email = params.value(QStringLiteral("email")).toString();
        const QString password = params.value(QStringLiteral("password")).toString();
        // Lengths are counted in UTF-16 units and the limit itself is allowed: a 320-unit user
        // name passes, and one of 321 or an empty one does not.
        const auto fits = [](const QString &text, qsizetype limit) {
            return !text.isEmpty() && text.size() <= limit;
        };
        // A thread that was told to quit still counts as running until it has ended. A new
        // registration is refused that long, because the thread object and the pending teardown
        // belong to the earlier worker. The refusal changes nothing in the auth record.
        if (session.signed_in || registration_thread.isRunning() || !fits(username, 320)
            || !fits(email, 320) || !fits(password, 4096)) {
            answer(reply, request_id, false);
            return;
        }
        // Has to come before the new flag is stored: reset_flow() cancels the registration that
        // registration_running points to, and would switch off the new one.
        reset_flow();
        const auto running = std::make_shared<std::atomic_bool>(true);
        registration_running = running;
        raise_generation();
        // Kept for the signal handlers below. A later sign-in, reset or cleared session raises the
        // generation, and what this worker still reports is then ignored.
        const std::uint64_t generation = flow_generation.load();
        auto *worker = new native::RegistrationWorker(running);
        if (registration_teardown_hook)
            worker->set_teardown_hook_for_testing(registration_teardown_hook);
        const auto link = std::make_shared<RegistrationLink>();
        link->worker = worker;
        registration_link = link;
        worker->moveToThread(&registration_thread);
        // Emitted on the registration thread as it ends.
        QObject::connect(
            &registration_thread, &QThread::finished, worker,
            [link, worker] {
                {
                    // The inner block ends the lock before the deletion. Others then find no
                    // worker at once, without waiting for its destruction, and signals sent while
                    // it is destroyed do not run under the lock.
                    std::lock_guard lock(link->mutex);
                    link->worker = nullptr;
                }
                delete worker;
            },
            Qt::DirectConnection);
        // Direct, so the worker's own thread tells itself to quit when the registration ends. That
        // leads to the handler above and to the worker's deletion.
        QObject::connect(worker, &native::RegistrationWorker::finished, &registration_thread,
                         &QThread::quit, Qt::DirectConnection);
        const std::weak_ptr<Impl> weak = weak_from_this();
        // Every handler asks this first. It gives the service only if it still exists, is armed,
        // and neither this registration's flag nor the generation has changed, so a late signal
        // cannot write into a newer flow.
        const auto current = [weak, running, generation]() -> std::shared_ptr<Impl> {
            std::shared_ptr<Impl> self = weak.lock();
            if (!self || !self->usable() || !running->load()
                || self->flow_generation.load() != generation)
                return nullptr;
            return self;
        };
        QObject::connect(worker, &native::RegistrationWorker::browserRequested,
                         deps->command_context, [current](const QUrl &url) {
                             const std::shared_ptr<Impl> self = current();
                             // The window opens it: never an address the rule refuses.
                             if (!self || !desktop_url_is_allowed(url, self->allow_local_http()))
                                 return;
                             self->auth.challenge_url = url;
                             self->auth.browser_open_token += 1;
                             self->auth.browser_verification_pending = true;
                             self->publish();
                         });
        QObject::connect(worker, &native::RegistrationWorker::progress, deps->command_context,
                         [current](const QString &state, const QString &message) {
                             const std::shared_ptr<Impl> self = current();
                             if (!self)
                                 return;
                             // Only the browser step counts as busy and as waiting for
                             // verification. Any other state releases the user interface, such as
                             // "registration_email", in which account_execute() passes the user's
                             // input to the worker.
                             const bool browser = state == QLatin1String("registration_browser");
                             self->auth.state = state;
                             self->auth.status_text = message;
                             self->auth.error = state == QLatin1String("registration_error")
                                                    ? message
                                                    : QString();
                             self->auth.busy = browser;
                             self->auth.browser_verification_pending = browser;
                             VF_LOG_INFO("desktop_agent registration state={}", state);
                             self->publish();
                         });
        auth.state = QStringLiteral("registration_browser");
        auth.status_text = QStringLiteral("Creating your Free account");
        auth.error.clear();
        auth.busy = true;
        registration_thread.start();
        const QUrl api = deps->endpoint_resolver
                             ? deps->endpoint_resolver->bootstrap_endpoint().api_base_url
                             : deps->session_client->api_base_url();
        // Posted to the worker, which lives on the registration thread, so its blocking requests
        // run there. A direct call would run them on this thread.
        QMetaObject::invokeMethod(
            worker, [worker, api, username, email, password] {
                worker->start(api, username, email, password);
            },
            Qt::QueuedConnection);
        // True means that the registration has begun. How it ends is reported later through the
        // progress states.
        answer(reply, request_id, true);
    }

    // Wraps the outcome in a successful protocol response even when `ok` is false: the request was
    // handled, and the failure of the operation is part of its content. The command's id is sent
    // back so that the caller can match the answer. It is static because the handlers in
    // forward_account_command() use it without the service.
    static void account_reply(const SharedReply &reply, const QString &request_id,
                              const QJsonValue &command_id, bool ok, const QJsonObject &body,
                              const QString &error)
    {
        if (!reply || !*reply)
            return;
        AgentIpcReply taken = std::move(*reply);
        *reply = {};
        taken(ipc::make_success_response(request_id, QJsonObject{{QStringLiteral("id"), command_id},
                                                                 {QStringLiteral("ok"), ok},
                                                                 {QStringLiteral("body"), body},
                                                                 {QStringLiteral("error"), error}}));
    }

    void account_execute(const QJsonObject &params, const QString &request_id,
                         const SharedReply &reply)
    {
        const QJsonValue command_id = params.value(QStringLiteral("id"));
        // Measured in bytes of compact JSON for all parameters together. Exactly 8192 is still
        // accepted.
        const bool too_large =
            QJsonDocument(params).toJson(QJsonDocument::Compact).size() > 8192;
        const auto refuse = [&](const QString &error) {
            account_reply(reply, request_id, command_id, false, {}, error);
        };
        // Before the user is signed in, a command can only be meant for a registration that waits
        // at its email step. In other states it goes on to the session check below.
        if (!session.signed_in && registration_worker_reachable()
            && auth.state == QLatin1String("registration_email")) {
            if (too_large)
                refuse(QStringLiteral("Request is too large."));
            else
                forward_account_command(params, request_id, reply);
            return;
        }
        if (!session.signed_in || !session.active_session || too_large) {
            refuse(QStringLiteral("Sign in to manage your account."));
            return;
        }
        // The generation and the account are remembered together. account_done() uses them to
        // avoid handing one account's data to a session that belongs to another.
        const std::uint64_t generation = flow_generation.load();
        const QString account = session.active_session->global_account_guid;
        const QString operation = params.value(QStringLiteral("operation")).toString();
        const QJsonObject parameters = params.value(QStringLiteral("parameters")).toObject();
        native::AccountClientConfig config;
        config.api_base_url = deps->session_client->api_base_url();
        config.session_cookie = deps->session_client->session_cookie();
        // Created here on the runtime thread because it copies the session's identity. The
        // operation itself runs on a worker, and cookies it reports are adopted only while this
        // account is still the signed-in one.
        config.on_session_cookie_rotated =
            service_handle->make_session_cookie_rotation_handler(QStringLiteral("account_operation"),
                                                                 account);
        config.timeout_ms = 15000;
        config.allow_local_http = allow_local_http();
        const bool queued = enqueue([job = job_context(), config, operation, parameters, request_id,
                                     reply, command_id, generation, account] {
            native::AccountClient client(config);
            const native::AccountResult result = client.execute(operation, parameters);
            post(job, [=](Impl &self) {
                self.account_done(request_id, reply, command_id, generation, account, operation,
                                  result);
            });
        });
        if (!queued)
            refuse(QStringLiteral("Account services are busy. Try again."));
    }

    void account_done(const QString &request_id, const SharedReply &reply,
                      const QJsonValue &command_id, std::uint64_t generation,
                      const QString &account, const QString &operation,
                      const native::AccountResult &result)
    {
        // The result is withheld if the session changed, even when the operation succeeded at the
        // service. The caller gets an error text instead of data that may belong to someone else.
        if (flow_generation.load() != generation || !session.signed_in || !session.active_session
            || session.active_session->global_account_guid != account) {
            account_reply(reply, request_id, command_id, false, {},
                          QStringLiteral("Your account session changed."));
            return;
        }
        if (operation == QLatin1String("settings.save") && deps->refresh_relay_product_context)
            deps->refresh_relay_product_context();
        account_reply(reply, request_id, command_id, result.ok, result.data,
                      result.ok ? QString() : result.error_message);
        // There are two signs that the operation ended this session: the answer says that sessions
        // were revoked, or a single session was revoked and it was the current one. Revoking
        // another device's session gives `current` as false and leaves this one alone. The reply
        // has already been sent by now, so the caller gets its result before the session is
        // cleared.
        const bool revoked =
            result.data.value(QStringLiteral("sessions_revoked")).toBool()
            || (operation == QLatin1String("sessions.revoke")
                && result.data.value(QStringLiteral("current")).toBool());
        if (result.ok && revoked) {
            VF_LOG_INFO("desktop_agent account_operation ended_current_session");
            sign_in_required_after_revoke();
        }
    }

    // The user ended this session from the account screen: signed out locally.
    void sign_in_required_after_revoke()
    {
        (void)clear_session(nullptr);
        publish();
    }

    void forward_account_command(const QJsonObject &params, const QString &request_id,
                                 const SharedReply &reply)
    {
        const QJsonValue command_id = params.value(QStringLiteral("id"));
        // Ids are compared as text, so a command id sent as the number 7 also matches "7" in the
        // worker's result.
        const QString id_text = command_id.toVariant().toString();
        const std::shared_ptr<std::atomic_bool> running = registration_running;
        // Shared and filled afterwards, since the handlers need the list of their own connections
        // to be able to remove them. The first outcome disconnects both handlers, and
        // account_reply() also makes sure that the request is answered only once.
        const auto connections = std::make_shared<std::vector<QMetaObject::Connection>>();
        const auto finish = [connections, reply, request_id, command_id](
                                bool ok, const QJsonObject &body, const QString &error) {
            for (const QMetaObject::Connection &connection : *connections)
                QObject::disconnect(connection);
            connections->clear();
            account_reply(reply, request_id, command_id, ok, body, error);
        };
        // The worker's run ended, or the worker went, before it answered.
        const auto session_changed
            = [finish] { finish(false, {}, QStringLiteral("Registration session changed.")); };
        QObject *context = deps->command_context;
        // The handlers are connected before the command is posted, so its result cannot be missed.
        // All of it happens under the link's lock, which keeps the worker from being deleted
        // halfway through.
        const bool reached = with_registration_worker([&](native::RegistrationWorker *worker) {
            connections->push_back(QObject::connect(
                worker, &native::RegistrationWorker::accountResult, context,
                [finish, session_changed, running, id_text](const QJsonObject &result) {
                    if (result.value(QStringLiteral("id")).toVariant().toString() != id_text)
                        return;
                    // A result that arrives after the registration was cancelled is not passed on;
                    // the caller is told that the session changed.
                    if (running && running->load())
                        finish(result.value(QStringLiteral("ok")).toBool(),
                               result.value(QStringLiteral("body")).toObject(),
                               result.value(QStringLiteral("error")).toString());
                    else
                        session_changed();
                }));
            // A worker that is gone before it answered never will.
            connections->push_back(
                QObject::connect(worker, &QObject::destroyed, context, session_changed));
            QMetaObject::invokeMethod(
                worker, [worker, params] { worker->accountCommand(params); }, Qt::QueuedConnection);
        });
        // The worker ended before the command got to it.
        if (!reached)
            session_changed();
    }

    // Blocks until the registration and all keep-alive validations have ended. It may be called
    // more than once, as the destructors do: waiting for a thread that does not run returns at
    // once, and the list is empty the second time.
    void stop_threads()
    {
        cancel_registration();
        registration_thread.wait();
        for (const std::unique_ptr<QThread> &thread : keepalive_threads) {
            // Ends the validation's network wait; its completion finds the epoch moved.
            thread->quit();
            thread->wait();
        }
        keepalive_threads.clear();
    }

    // A worker may hold the last reference for a moment, so the threads are stopped here too and
    // not only by the service. Member QThread objects must not be destroyed while they run.
    ~Impl() { stop_threads(); }
};

AgentAuthRuntimeService::AgentAuthRuntimeService(int challenge_poll_interval_ms,
                                                 int keepalive_interval_ms)
    : d(std::make_shared<Impl>())
{
    d->service_handle = this;
    // The intervals are kept at 1 ms or more. A repeating timer with an interval of 0 would fire
    // on every turn of the event loop.
    d->challenge_poll_timer.setInterval(std::max(challenge_poll_interval_ms, 1));
    d->keepalive_timer.setSingleShot(true);
    d->keepalive_timer.setInterval(std::max(keepalive_interval_ms, 1));
    d->rejection_retry_timer.setSingleShot(true);
}

AgentAuthRuntimeService::~AgentAuthRuntimeService()
{
    // The timer handlers hold a plain pointer to Impl and not a reference that keeps it alive.
    // They are disconnected first so that none can run during or after the teardown.
    QObject::disconnect(d->poll_connection);
    QObject::disconnect(d->keepalive_connection);
    QObject::disconnect(d->retry_connection);
    d->stop_threads();
}

const QStringList &AgentAuthRuntimeService::ipc_methods()
{
    return agent_auth_ipc_methods();
}

// May be called again with other dependencies. The old connections are removed first, as otherwise
// each timer tick would be handled twice. It also drops a waiting retry and the ready callback, so
// set_session_ready_callback() has to be called after it.
void AgentAuthRuntimeService::configure(Dependencies dependencies)
{
    QObject::disconnect(d->poll_connection);
    QObject::disconnect(d->keepalive_connection);
    QObject::disconnect(d->retry_connection);
    d->rejection_retry_timer.stop();
    d->pending_rejection_retry.reset();
    d->deps = std::move(dependencies);
    d->session_ready_callback = {};
    // The command context is the receiver, so the handler runs on the context's thread even if the
    // timer belongs to another one.
    d->poll_connection = QObject::connect(&d->challenge_poll_timer, &QTimer::timeout,
                                          d->deps->command_context,
                                          [impl = d.get()] { impl->poll_challenge(); });
    d->keepalive_connection = QObject::connect(&d->keepalive_timer, &QTimer::timeout,
                                               d->deps->command_context,
                                               [impl = d.get()] { impl->run_keepalive(); });
    d->retry_connection = QObject::connect(&d->rejection_retry_timer, &QTimer::timeout,
                                           d->deps->command_context,
                                           [impl = d.get()] { impl->retry_fired(); });
}

// Answers at once with an error while the service is not usable. Otherwise it passes each method
// on together with the shared reply, which may be called here or much later from a posted result.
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
    // Any other sign-in request ends a registration under way. account.execute is not included,
    // because that is how the user's input reaches the registration. The generation is raised here
    // explicitly: cancel_registration() does not do it, and auth.confirmRejected, for one, does
    // not reset the flow.
    if (method.startsWith(QLatin1String("auth.")) && method != QLatin1String("auth.registerAccount")
        && d->registration_worker_reachable()) {
        d->cancel_registration();
        d->raise_generation();
    }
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
    } else if (method == QLatin1String("auth.signOut")) {
        d->sign_out(id, shared);
    } else if (method == QLatin1String("auth.registerAccount")) {
        d->register_account(params, id, shared);
    } else if (method == QLatin1String("account.execute")) {
        d->account_execute(params, id, shared);
    } else if (method == QLatin1String("auth.confirmRejected")) {
        d->confirm_rejected_ipc(params, id, shared);
    }
}

// Qt allows an object to be moved only from the thread it lives on, so this has to be called
// there, before the timers are used from the new thread.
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
    d->pending_rejection_retry.reset();
    // A validation that is already running is not interrupted. Its answer finds a newer number and
    // is ignored, so it cannot start the timer again.
    d->keepalive_epoch += 1;
}

void AgentAuthRuntimeService::stop_threads()
{
    d->stop_threads();
}

// Works as long as the service is armed and leaves the check for missing dependencies to
// clear_session(), which gives the same error text.
bool AgentAuthRuntimeService::clear_agent_session(QString *error)
{
    if (!d->armed) {
        if (error)
            *error = QStringLiteral("Session runtime dependencies are unavailable.");
        return false;
    }
    return d->clear_session(error);
}

void AgentAuthRuntimeService::schedule_session_keepalive(int delay_ms)
{
    if (d->usable())
        d->schedule_keepalive(delay_ms);
}

// Checks the session on the calling thread and waits for the result. A rotated cookie is adopted,
// but the auth and session records stay as they are: the caller decides what the result means. An
// unusable service gives a default result.
AgentSessionValidationResult AgentAuthRuntimeService::validate_current_session()
{
    if (!d->usable())
        return {};
    const AgentSessionValidationRequest request = d->validation_request();
    const AgentSessionValidationResult result =
        AgentAuthWorkerService::validate_session_without_events(request);
    if (result.ok)
        d->adopt_rotated(request, result, "session_restore", QStringLiteral("session_restore"));
    return result;
}

void AgentAuthRuntimeService::schedule_auth_rejection_confirmation(int http_status)
{
    if (!d->usable() || (http_status != 401 && http_status != 403))
        return;
    d->rejection_retry_timer.stop();
    d->pending_rejection_retry.reset();
    // Brings the session row up to date first, as the validation request takes its addresses and
    // key from it.
    d->refresh();
    if (d->current_cookie().isEmpty())
        return;
    d->start_confirmation(http_status, false, d->flow_generation.load(), QString(), nullptr);
}

bool AgentAuthRuntimeService::confirm_auth_rejected(int http_status)
{
    return d->usable() && d->confirm_rejection(http_status);
}

void AgentAuthRuntimeService::schedule_auth_rejection_confirmation_retry(
    int http_status, const QString &session_cookie, std::uint64_t confirmation_sequence,
    std::uint64_t flow_generation)
{
    d->schedule_retry(http_status, session_cookie, confirmation_sequence, flow_generation);
}

bool AgentAuthRuntimeService::rejection_retry_pending() const
{
    return d->pending_rejection_retry.has_value();
}

void AgentAuthRuntimeService::set_registration_teardown_hook_for_testing(std::function<void()> hook)
{
    d->registration_teardown_hook = std::move(hook);
}

bool AgentAuthRuntimeService::registration_worker_reachable_for_testing() const
{
    return d->registration_worker_reachable();
}

// Silences the service for good: timers are stopped, their handlers disconnected and later results
// dropped by post(). It does not wait for running threads; stop_threads() does that.
void AgentAuthRuntimeService::disarm()
{
    stop_timers();
    QObject::disconnect(d->poll_connection);
    QObject::disconnect(d->keepalive_connection);
    QObject::disconnect(d->retry_connection);
    d->armed = false;
    d->session_ready_callback = {};
}

// Gives access to the live record, not to a copy. Changes take effect at once for the flow, so it
// belongs to the runtime thread like the code above.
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
    d->set_signed_out();
}

// Copies the row from the resolver into the record. With a row the restored flag is no longer
// needed. Without one the flag is kept on purpose, because it is then the only sign that a session
// restored without a row is remembered.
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
    // False when there was no signed-in session, or when it belonged to another account than the
    // one expected. The handler is still created in that case, but it adopts nothing.
    bool valid = false;
};

} // namespace

// Makes a function that may be called from a worker thread when the service sends a new cookie.
// The session's identity is copied now; when a report arrives it is numbered, posted to the
// runtime thread and compared with the session of that moment. Only then is the cookie adopted
// and, for a remembered session, queued for writing.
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
            // An empty expected account accepts the current one. If "a" is expected and the row
            // says "b", the scope is invalid and every report is ignored.
            scope.valid = expected.isEmpty() || expected == scope.global_account_guid;
        } else if (d->session.restored_without_active_session) {
            scope.secure_store_key =
                d->deps->session_client->current_session_secure_store_key().trimmed();
            scope.remembered = true;
            scope.restored_without_active_session = true;
            // Without a row there is no account to compare with, so the scope holds only if the
            // caller expects none in particular.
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
        // The number is drawn on the reporting thread, before the post, so it reflects the order
        // of the reports and not the order in which they are handled.
        const std::uint64_t n = coordinator->report_sequence.fetch_add(1) + 1;
        cookie_rotation_report_numbered(cookie);
        QMetaObject::invokeMethod(
            context.data(),
            [coordinator, weak, service, scope, scope_name, n, cookie] {
                const std::shared_ptr<Impl> self = weak.lock();
                if (!self || !self->usable())
                    return;
                // The session was cleared since the handler was made. Even a new sign-in to the
                // same account must not be given a cookie of the old session.
                if (self->session_epoch.load() != scope.session_epoch)
                    return;
                // If report 2 was handled before report 1, the later arrival of 1 is dropped here.
                // Otherwise an older cookie would replace the newer one.
                if (n <= coordinator->last_report_sequence)
                    return;
                // Recorded before the remaining checks, so a report that these turn away still
                // outdates the ones before it.
                coordinator->last_report_sequence = n;
                if (!scope.valid || !self->session.signed_in)
                    return;
                if (const auto &row = self->session.active_session) {
                    // An empty value in the scope is not compared. That matters for a session
                    // restored without a row which got one meanwhile: its account was unknown
                    // then, but its key, if there was one, must still match.
                    if (!scope.global_account_guid.isEmpty()
                        && row->global_account_guid.trimmed() != scope.global_account_guid)
                        return;
                    if (!scope.secure_store_key.isEmpty()
                        && row->secure_store_key.trimmed() != scope.secure_store_key)
                        return;
                } else if (!scope.restored_without_active_session
                           || !self->session.restored_without_active_session) {
                    // There is no row now. The report is accepted only if there was none when the
                    // handler was made and the session is still the restored one.
                    return;
                }
                DesktopSessionClient *client = self->deps->session_client;
                // Avoids adopting and writing a cookie again that another path, such as a
                // validation, has already taken over.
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

// Makes a function that tells whether the session is still the one it was made for, without
// changing anything. It answers directly instead of posting, and its answer holds for the moment
// of the call. While the service is unusable the function made always says no.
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
            // Each value is compared only if it was known. With the account "a" captured, nothing
            // expected and no key, a row for "a" passes whatever its key, and a row for "b" fails.
            return (expected.isEmpty() || guid == expected) && (account.isEmpty() || guid == account)
                   && (key.isEmpty() || row->secure_store_key.trimmed() == key);
        }
        // Without a row the session must have been a restored one both then and now. A caller that
        // expects a particular account gets false, since there is nothing to confirm it with.
        return restored && self->session.restored_without_active_session && expected.isEmpty();
    };
}

void AgentAuthRuntimeService::enqueue_rotated_session_cookie_persistence(
    const QString &secure_store_service, int secure_store_timeout_ms,
    const QString &secure_store_key, const QString &session_cookie, const QString &scope)
{
    if (d->usable())
        d->enqueue_rotated_write(secure_store_service, secure_store_timeout_ms, secure_store_key,
                                 session_cookie, scope);
}

} // namespace vorlen::desktop::agent_detail
