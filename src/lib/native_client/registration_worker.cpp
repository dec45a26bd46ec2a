/*
 * Runs one account registration as steps driven by a timer. start() asks for a browser challenge
 * and polls until it is verified, then submit() sends the account data. If the service wants the
 * e-mail address verified, phase_ becomes 1 and the same poll() checks the session instead, while
 * accountCommand() becomes usable. A stop may be asked for during a client call, so should_stop()
 * is read again after each one before its result is used. fail() and stop_and_finish() both end
 * the run with finished().
 */
#include "native_client/registration_worker.h"

#include "native_client/account_client.h"
#include "native_client/endpoint_resolver.h"
#include "native_client/session_client.h"

#include <QDateTime>
#include <QJsonValue>

namespace vorlen::native {

namespace {

constexpr std::int64_t kBrowserWindowSeconds = 300;
constexpr std::int64_t kEmailWindowSeconds = 1800;

void overwrite(QString &text)
{
    text.fill(QChar(u'\0'));
    text.clear();
    text.squeeze();
}

} // namespace

// The timer is a child of the worker, so moveToThread() on the worker takes it along and poll()
// runs on the worker's thread.
RegistrationWorker::RegistrationWorker(std::shared_ptr<std::atomic_bool> running, QObject *parent)
    : QObject(parent)
    , running_(std::move(running))
    , poll_timer_(this)
{
    poll_timer_.setInterval(1500);
    connect(&poll_timer_, &QTimer::timeout, this, &RegistrationWorker::poll);
}

RegistrationWorker::~RegistrationWorker()
{
    // Runs while the password and the session client still exist, so a hook can look at the
    // worker's state before anything is released.
    if (teardown_hook_)
        teardown_hook_();
    wipe_password();
}

void RegistrationWorker::set_teardown_hook_for_testing(std::function<void()> hook)
{
    teardown_hook_ = std::move(hook);
}

void RegistrationWorker::set_clock_for_testing(std::function<std::int64_t()> now_seconds)
{
    now_seconds_ = std::move(now_seconds);
}

void RegistrationWorker::set_poll_interval_for_testing(int interval_ms)
{
    poll_timer_.setInterval(interval_ms);
}

bool RegistrationWorker::holds_secrets_for_testing() const
{
    return !password_.isEmpty() || session_client_ != nullptr;
}

std::int64_t RegistrationWorker::now() const
{
    return now_seconds_ ? now_seconds_() : QDateTime::currentSecsSinceEpoch();
}

bool RegistrationWorker::should_stop() const
{
    // cancelled_ is set by cancel(); the shared flag can be lowered from outside while a client
    // call is still running. Without a shared flag only cancelled_ counts.
    return cancelled_ || (running_ && !running_->load());
}

void RegistrationWorker::stop_and_finish()
{
    cancel();
    emit finished();
}

void RegistrationWorker::wipe_password()
{
    overwrite(password_);
}

void RegistrationWorker::start(
    const QUrl &bootstrap, const QString &username, const QString &email, const QString &password)
{
    // Drops what an earlier run left behind. The session client goes before the resolver because
    // it was given a plain pointer to it.
    poll_timer_.stop();
    session_client_.reset();
    resolver_.reset();
    phase_ = 0;
    cancelled_ = false;
    // cancel() leaves the shared flag false, so starting again with that flag ends here with
    // finished() alone unless its owner has raised it.
    if (running_ && !running_->load()) {
        emit finished();
        return;
    }
    username_ = username;
    email_ = email;
    password_ = password;
    resolver_ = std::make_unique<EndpointResolver>(bootstrap, nullptr);
    session_client_ = std::make_unique<SessionClient>(
        resolver_.get(), &secure_store_, nullptr, nullptr, nullptr);

    const LoginChallengeResult challenge = session_client_->create_login_challenge(username, true);
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    if (!challenge.ok) {
        fail(challenge.error);
        return;
    }
    login_challenge_id_ = challenge.login_challenge_id;
    // The window opens when the challenge has arrived, not when it was requested. With now() at
    // 1000 the deadline is 1300, and a tick at 1300 already counts as timed out.
    deadline_ = now() + kBrowserWindowSeconds;
    // A challenge that is verified from the outset needs no browser, so neither the URL nor the
    // timer is used.
    if (challenge.status == LoginChallengeStatus::Verified) {
        submit();
        return;
    }
    emit progress(QStringLiteral("registration_browser"),
        tr("Complete browser verification to create your account."));
    emit browserRequested(challenge.challenge_url);
    poll_timer_.start();
}

void RegistrationWorker::poll()
{
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    if (!session_client_) {
        poll_timer_.stop();
        return;
    }
    if (now() >= deadline_) {
        fail(tr("Verification timed out. Sign in to continue with an account already created."));
        return;
    }
    // In phase 1 the account exists and the temporary session is what gets checked; the login
    // challenge is no longer asked about.
    if (phase_ == 1) {
        const SessionValidationResult validation = session_client_->validate_session();
        if (should_stop()) {
            stop_and_finish();
            return;
        }
        if (validation.ok) {
            poll_timer_.stop();
            (void)session_client_->logout(nullptr);
            // A stop during the sign-out suppresses the completion message, but finished() is
            // still emitted once.
            if (should_stop())
                cancel();
            else
                emit progress(QStringLiteral("registration_complete"),
                    tr("Your email is verified. Sign in to start using your Free account."));
            emit finished();
            return;
        }
        // A sign-in demand that comes with email_verification_required set to true is the expected
        // answer while the user has yet to verify, so polling goes on. A missing field or the
        // string "true" does not equal QJsonValue(true) and ends the run. Failures without a
        // sign-in demand are retried until the deadline.
        if (validation.sign_in_required
            && validation.body.value(QStringLiteral("email_verification_required"))
                != QJsonValue(true)) {
            fail(tr("Sign in to continue verifying your account."));
        }
        return;
    }
    const LoginChallengeStatusResult status
        = session_client_->login_challenge_status(login_challenge_id_);
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    switch (status.status) {
    case LoginChallengeStatus::Consumed:
    case LoginChallengeStatus::Failed:
    case LoginChallengeStatus::Expired:
        fail(tr("Browser verification expired. Start again."));
        return;
    case LoginChallengeStatus::Verified:
        submit();
        return;
    default:
        return; // pending, unknown or a network hiccup: the next tick asks again
    }
}

void RegistrationWorker::submit()
{
    // Stopped first so that no further tick can submit the same challenge again; only the e-mail
    // phase below restarts the timer.
    poll_timer_.stop();
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    LoginRequest request;
    request.username = username_;
    request.password = password_;
    request.remember_me = false;
    request.login_challenge_id = login_challenge_id_;
    request.email = email_;
    const LoginResult result = session_client_->register_account(request);
    overwrite(request.password);
    wipe_password();
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    // Any other status ends the run through fail(), with a general sentence when the result brings
    // no error text of its own.
    if (result.status == LoginStatus::EmailVerificationRequired) {
        phase_ = 1;
        // The e-mail phase gets a full window of its own: a reply at 1200 sets the deadline to
        // 3000, whatever was left of the browser window.
        deadline_ = now() + kEmailWindowSeconds;
        emit progress(QStringLiteral("registration_email"),
            tr("Your account was created. Verify your email, then sign in."));
        poll_timer_.start();
        return;
    }
    fail(result.error.isEmpty() ? tr("Account creation could not be completed. Sign in if the "
                                     "account was already created.")
                                : result.error);
}

void RegistrationWorker::fail(const QString &message)
{
    poll_timer_.stop();
    wipe_password();
    emit progress(QStringLiteral("registration_error"), message);
    emit finished();
}

void RegistrationWorker::cancel()
{
    // Ends the work without emitting finished(); stop_and_finish() adds the signal where the
    // worker itself notices the stop. Lowering the shared flag makes the stop visible to everyone
    // who holds it.
    cancelled_ = true;
    if (running_)
        running_->store(false);
    poll_timer_.stop();
    wipe_password();
    session_client_.reset();
    resolver_.reset();
    phase_ = 0;
}

void RegistrationWorker::accountCommand(const QJsonObject &command)
{
    // Handed back unchanged in the result, whatever its JSON type, so the sender can match an
    // answer to its command.
    const QJsonValue id = command.value(QStringLiteral("id"));
    const QString operation = command.value(QStringLiteral("operation")).toString();
    const bool allowed = operation == QLatin1String("profile")
        || operation == QLatin1String("email") || operation == QLatin1String("verification.resend");
    // Before phase 1 there is no new account to act on. A refused command still gets an
    // accountResult, so its sender isn't left waiting.
    if (should_stop() || !session_client_ || phase_ != 1 || !allowed) {
        emit accountResult({ { QStringLiteral("id"), id }, { QStringLiteral("ok"), false },
            { QStringLiteral("error"), tr("Account verification is not ready.") } });
        return;
    }
    AccountClientConfig config;
    config.api_base_url = session_client_->endpoint_selection().api_base_url;
    config.session_cookie = session_client_->session_cookie();
    config.timeout_ms = 15000;
    // The callback stores a rotated cookie back into the session, so later polls use the current
    // one. It holds a plain pointer, so the session must outlive the call to execute();
    // stop_and_finish(), which destroys it, comes after that call.
    SessionClient *session = session_client_.get();
    config.on_session_cookie_rotated = [session](const QString &cookie) {
        QString ignored;
        (void)session->adopt_session_cookie(cookie, false, &ignored);
    };
    AccountClient client(std::move(config));
    const AccountResult result
        = client.execute(operation, command.value(QStringLiteral("parameters")).toObject());
    // A stop during the request drops its result: the sender sees finished() and no accountResult
    // for this id.
    if (should_stop()) {
        stop_and_finish();
        return;
    }
    emit accountResult({ { QStringLiteral("id"), id }, { QStringLiteral("ok"), result.ok },
        { QStringLiteral("body"), result.data },
        { QStringLiteral("error"), result.error_message } });
}

} // namespace vorlen::native
