/*
 * Takes the saved session through a chain of checks: state store open, sign-in not stale, cookie
 * restored, cookie validated. The first check that fails writes its result into the shared session
 * and auth records and ends the run. After validation there are three ways on: success is
 * remembered and followed by background work, a rejection clears the session, and other failures
 * keep it for a later keepalive. The order matters, since the refresh must come before the records
 * are read and the cookie must be loaded before it can be validated.
 */
#include "desktop_agent/auth/desktop_agent_session_restore.h"

#include "desktop_agent/auth/desktop_agent_auth_service.h"

#include "core/desktop_diagnostics.h"
#include "desktop_client/session/desktop_session_client.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

namespace vorlen::desktop::agent_detail {

struct AgentSessionRestoreService::Impl
{
    Dependencies deps;
};

AgentSessionRestoreService::AgentSessionRestoreService(Dependencies dependencies)
    : d(std::make_unique<Impl>(Impl{std::move(dependencies)}))
{
}

AgentSessionRestoreService::~AgentSessionRestoreService() = default;

namespace {

// Logs the one finish line of a run, whichever way it ends.
struct RestoreScope
{
    // Each way out of restore_saved_session sets this before the destructor logs it, so "unknown"
    // in the log points to a path that forgot to.
    QString outcome = QStringLiteral("unknown");
    QElapsedTimer elapsed;

    RestoreScope()
    {
        elapsed.start();
        VF_LOG_INFO("desktop_agent session_restore start");
    }
    ~RestoreScope()
    {
        VF_LOG_INFO("desktop_agent session_restore finish outcome={} elapsed_ms={}", outcome,
                    elapsed.elapsed());
    }
    // A copy would log a second finish line when it is destroyed.
    RestoreScope(const RestoreScope &) = delete;
    RestoreScope &operator=(const RestoreScope &) = delete;
};

} // namespace

void AgentSessionRestoreService::restore_saved_session()
{
    const Dependencies &deps = d->deps;
    AgentSessionState &session = *deps.session_state;
    AgentAuthState &auth = *deps.auth_state;
    RestoreScope scope;
    // Runs before the resets and checks below, so they work on the record as the refresh left it.
    if (deps.refresh_session_state)
        deps.refresh_session_state();
    // Set before the outcome is known, so it is also true after the early returns: it says that a
    // restore was tried, not that it succeeded.
    session.restore_checked = true;
    session.signed_in = false;
    session.restored_without_active_session = false;
    session.account_email.clear();
    session.error.clear();

    if (!session.state_store_open) {
        // An error of nothing but blanks counts as none and gets the fixed text, so the status
        // text is not left blank.
        session.error = session.state_store_error.trimmed().isEmpty()
                            ? QStringLiteral("Desktop state store is unavailable")
                            : session.state_store_error;
        auth.state = QStringLiteral("error");
        auth.status_text = session.error;
        auth.error = session.error;
        VF_LOG_WARNING("desktop_agent session_restore skipped reason=state_store_unavailable "
                       "error={}",
                       agent_auth_log_text(session.error));
        scope.outcome = QStringLiteral("state_store_unavailable");
        return;
    }
    // Ends before the session client is used: the saved cookie is neither loaded nor cleared on
    // this path.
    if (session.auth_stale) {
        session.error = QStringLiteral("Sign in required");
        auth.state = QStringLiteral("signed_out");
        auth.status_text = QStringLiteral("Sign in required");
        auth.error.clear();
        VF_LOG_INFO("desktop_agent session_restore auth_stale");
        scope.outcome = QStringLiteral("auth_stale");
        return;
    }
    // Not checked for null, so it must be set whenever a run can get this far; session_state and
    // auth_state must be set for every run.
    DesktopSessionClient &client = *deps.session_client;
    QString restore_error;
    if (!client.restore_session(&restore_error)) {
        // The reason for the failed restore goes to the log only; the session record shows no
        // error when there is simply nothing to restore.
        session.error.clear();
        if (deps.mark_signed_out)
            deps.mark_signed_out();
        VF_LOG_INFO("desktop_agent session_restore no_saved_session error={}",
                    agent_auth_log_text(restore_error));
        scope.outcome = QStringLiteral("no_saved_session");
        return;
    }
    // The cookie came from the keychain alone: remembered, though no row says so.
    session.restored_without_active_session = !session.active_session.has_value();

    const AgentSessionValidationResult result =
        deps.validate_session ? deps.validate_session() : AgentSessionValidationResult{};
    if (result.ok) {
        // The result is dropped, so a failure to remember the session does not undo the sign-in.
        // The persistent flag is passed on only when the result has a web session; otherwise
        // nullopt keeps "not known" apart from "not remembered".
        if (deps.remember_session)
            (void)deps.remember_session(
                result.body, client.app_base_url(), client.api_base_url(),
                client.current_session_secure_store_key(),
                result.has_web_session ? std::optional<bool>(result.persistent) : std::nullopt,
                result.expires_at, QDateTime::currentSecsSinceEpoch());
        session.signed_in = true;
        session.account_email = result.body.value(QStringLiteral("email")).toString().trimmed();
        session.error.clear();
        auth.state = QStringLiteral("signed_in");
        auth.status_text = QStringLiteral("Signed in");
        auth.error.clear();
        if (deps.schedule_keepalive)
            deps.schedule_keepalive(deps.validated_keepalive_ms);
        if (deps.context) {
            // The zero timer puts this off until control is back in the event loop, after the
            // records are complete. The callbacks are copied into the lambda, so it does not need
            // this service to be alive; Qt drops the call if the context object is destroyed
            // first. Without a context neither callback runs.
            QTimer::singleShot(0, deps.context, [bootstrap = deps.bootstrap_background_sync,
                                                 publish = deps.publish_snapshot] {
                if (bootstrap)
                    bootstrap(QStringLiteral("session-restore"));
                if (publish)
                    (void)publish();
            });
        }
        VF_LOG_INFO("desktop_agent session_restore validated");
        scope.outcome = QStringLiteral("validated");
        return;
    }
    VF_LOG_WARNING("desktop_agent session_restore validation_failed status={} auth_rejected={} "
                   "error={}",
                   result.http_status, result.auth_rejected, agent_auth_log_text(result.error));
    // Only a rejection by the service discards the session. The status text is set after
    // mark_signed_out, so it stands over whatever that callback wrote there.
    if (result.auth_rejected) {
        QString ignored;
        if (deps.clear_session)
            (void)deps.clear_session(&ignored);
        session.error = QStringLiteral("Sign in required");
        if (deps.mark_signed_out)
            deps.mark_signed_out();
        auth.status_text = QStringLiteral("Sign in required");
        scope.outcome = QStringLiteral("auth_rejected");
        return;
    }
    // Neither confirmed nor rejected, so the session stays and is looked at again sooner: with the
    // default delays after 60000 ms, one minute, instead of 1800000 ms, thirty minutes.
    keep_unverified_session(session, auth, result);
    if (deps.schedule_keepalive)
        deps.schedule_keepalive(deps.unverified_keepalive_ms);
    VF_LOG_WARNING("desktop_agent session_restore validation_unverified_preserve_session "
                   "status={} error={}",
                   result.http_status, agent_auth_log_text(result.error));
    scope.outcome = QStringLiteral("validation_unverified");
}

} // namespace vorlen::desktop::agent_detail
