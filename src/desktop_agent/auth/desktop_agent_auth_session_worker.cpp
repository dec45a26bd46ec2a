/*
 * Runs two authenticated GETs and the saving of a session, each blocking its calling thread until
 * a result struct is filled. Both GETs pass through session_get, which checks the cookie and URL,
 * sends the request on a manager made for that call, waits in a local event loop and hands back a
 * WorkerExchange. The callers then turn its status, body and failure kind into their results. A
 * validation can also run on a thread of its own, listed in a mutex-guarded set so that another
 * thread can end its wait. Failures come back as flags and error text in the results.
 */
#include "desktop_agent/auth/desktop_agent_auth_session_worker.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/config/desktop_endpoint_resolver.h"
#include "desktop_client/secure_store/secure_store.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "desktop_client/state/sqlite_desktop_state_store.h"
#include "native_client/json_int64.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>
#include <set>

namespace vorlen::desktop::agent_detail {

namespace {

// Deletes at once instead of through deleteLater, which would need an event loop that the calling
// thread may not run again after the wait.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const { delete reply; }
};

// One finished (or aborted) GET of the session worker.
struct WorkerExchange
{
    // Must stay declared before the reply: members are destroyed in reverse order, and a manager
    // that went first would delete its child reply, leaving the pointer below to delete it again.
    std::unique_ptr<QNetworkAccessManager> network;
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    QByteArray body;
    // Stays 0 when no HTTP status arrived, and is forced to 0 for an oversize body.
    int http_status = 0;
    bool oversize = false;
    QJsonObject object;

    // Qt reports an error for 4xx and 5xx replies too, so the status decides: a 401 is an answer
    // and gives false, a refused connection has status 0 and gives true.
    bool transport_failure() const
    {
        return oversize || (reply && reply->error() != QNetworkReply::NoError && http_status == 0);
    }
    QString transport_error() const
    {
        if (oversize)
            return QStringLiteral("Session validation failed");
        return reply ? reply->errorString() : QString();
    }
};

// Blocks until the reply ends, the wait passes (then aborts) or the body outgrows the cap
// (then aborts and marks the exchange oversize). At least 1000 ms.
void wait_for_network_reply(WorkerExchange &exchange, int timeout_ms)
{
    QNetworkReply *reply = exchange.reply.get();
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // The wait is a floor callers rely on, not an estimate.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Drains the reply as data arrives, so the cap works during the download and not only after
    // it. With the loop as context, the connection ends with this function, before the captured
    // references go stale.
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&exchange, reply, &loop] {
        exchange.body += reply->readAll();
        // Exactly 2097152 bytes still pass; one more trips the cap.
        if (exchange.body.size() > AgentAuthWorkerService::kMaxReplyBodyBytes) {
            exchange.oversize = true;
            loop.quit();
        }
    });
    // Zero and negative waits become 1000 ms as well; 1001 is used as given.
    timer.start(timeout_ms <= 1000 ? 1000 : timeout_ms);
    // A reply that has already ended may have no signal left to quit the loop, which would then
    // run until the timer fires.
    if (!reply->isFinished() && !exchange.oversize)
        loop.exec();
    if (exchange.oversize || !reply->isFinished()) {
        reply->abort();
        if (exchange.oversize) {
            // Drops the partial body so that nothing later parses or classifies a truncated reply.
            exchange.body.clear();
            return;
        }
    }
    if (reply->isOpen())
        exchange.body += reply->readAll();
    // The last read bypasses the readyRead handler, so the cap is checked again here.
    if (exchange.body.size() > AgentAuthWorkerService::kMaxReplyBodyBytes) {
        exchange.oversize = true;
        exchange.body.clear();
    }
}

// The shared request of both GETs; an empty optional with `error` set when none was sent.
std::optional<WorkerExchange> session_get(const QUrl &api_base_url, const QString &cookie,
                                          const char *path, int timeout_ms,
                                          bool allow_local_http, QString *error)
{
    if (cookie.trimmed().isEmpty()) {
        *error = QStringLiteral("No session cookie");
        return std::nullopt;
    }
    // The absolute path replaces any path of the base: same scheme, host and port.
    std::optional<QNetworkRequest> request =
        api_base_url.isValid() && desktop_url_is_allowed(api_base_url, allow_local_http)
            ? native::build_session_request(api_base_url.resolved(QUrl(QString::fromLatin1(path))),
                                            cookie, allow_local_http)
            : std::nullopt;
    // An invalid base, a base refused by the URL rule and a builder that yields no request all end
    // in this one error, with nothing sent.
    if (!request) {
        *error = QStringLiteral("Session endpoint is unavailable");
        return std::nullopt;
    }
    request->setRawHeader("Accept", "application/json");
    WorkerExchange exchange;
    exchange.network = std::make_unique<QNetworkAccessManager>();
    exchange.reply.reset(exchange.network->get(*request));
    wait_for_network_reply(exchange, timeout_ms);
    // An oversize reply may have started with a 200; reporting 0 keeps callers from taking it as a
    // success.
    exchange.http_status =
        exchange.oversize
            ? 0
            : exchange.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A body that is not a JSON object, such as an HTML error page, is no failure here: the object
    // stays empty and the raw body remains for classification.
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(exchange.body, &parse_error);
    if (parse_error.error == QJsonParseError::NoError && document.isObject())
        exchange.object = document.object();
    return exchange;
}

// Accepts a number or a decimal string: " 1700 " gives 1700, while "12a", an overflowing string,
// null and a missing value give 0. Callers therefore cannot tell a real 0 from an absent value.
std::int64_t json_int64(const QJsonValue &value)
{
    if (value.isDouble())
        return native::json_int64(value).value_or(0);
    if (value.isString()) {
        bool ok = false;
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
        return ok ? parsed : 0;
    }
    return 0;
}

bool is_2xx(int status)
{
    return status >= 200 && status <= 299;
}

} // namespace

AgentSessionValidationResult AgentAuthWorkerService::validate_session(
    const AgentSessionValidationRequest &request)
{
    AgentSessionValidationResult result;
    QElapsedTimer elapsed;
    elapsed.start();
    std::optional<WorkerExchange> exchange =
        session_get(request.api_base_url, request.session_cookie, "/api/v1/me",
                    request.timeout_ms, request.allow_local_http, &result.error);
    // The error text is already set by session_get; the status stays 0 and no verdict flag is
    // raised.
    if (!exchange)
        return result;
    result.http_status = exchange->http_status;
    result.body = exchange->object;
    const QJsonObject web = result.body.value(QStringLiteral("web_session")).toObject();
    // One key is enough, whatever its value, so callers can tell absent session data from fields
    // that merely read as false or 0.
    result.has_web_session = web.contains(QStringLiteral("persistent"))
                             || web.contains(QStringLiteral("expires_at"))
                             || web.contains(QStringLiteral("rotated_at"));
    result.persistent = web.value(QStringLiteral("persistent")).toBool();
    result.expires_at = json_int64(web.value(QStringLiteral("expires_at")));
    result.rotated_at = json_int64(web.value(QStringLiteral("rotated_at")));
    result.ok = !exchange->oversize && is_2xx(result.http_status);

    if (result.ok) {
        result.rotated_session_cookie =
            native::session_cookie_from_set_cookie_headers(exchange->reply->rawHeaderPairs());
        // The new cookie is returned in any case, but written only if it is non-empty, differs
        // from the one sent, and the request is both remembered and allowed to persist. A failed
        // write leaves ok true and shows only in the persist fields.
        if (!result.rotated_session_cookie.isEmpty()
            && result.rotated_session_cookie != request.session_cookie && request.remembered
            && request.persist_rotated_cookie) {
            const std::unique_ptr<SecureStore> store = make_platform_secure_store(
                request.secure_store_service, request.secure_store_timeout_ms);
            if (store)
                result.rotated_cookie_persisted =
                    store->write_text(request.secure_store_key, result.rotated_session_cookie,
                                      &result.rotated_cookie_persist_error);
            else
                result.rotated_cookie_persist_error = QStringLiteral("No secure store configured");
        }
        VF_LOG_DEBUG("desktop_agent session_keepalive_worker ok elapsed_ms={}", elapsed.elapsed());
        return result;
    }
    // Keeps this value on a transport failure, so neither verdict flag is set and a network fault
    // cannot pass for a rejected session.
    DesktopHttpFailureKind kind = DesktopHttpFailureKind::Other;
    if (exchange->transport_failure()) {
        result.error = exchange->transport_error();
    } else {
        const DesktopHttpFailure failure = classify_desktop_http_failure(
            exchange->reply.get(), exchange->body, QStringLiteral("Session validation failed"));
        kind = failure.kind;
        result.auth_rejected = kind == DesktopHttpFailureKind::AuthenticationRequired;
        result.cloudflare_challenge = kind == DesktopHttpFailureKind::CloudflareChallenge;
        result.error = failure.message;
    }
    VF_LOG_DEBUG("desktop_agent session_keepalive_worker ok=false status={} auth_rejected={} "
                 "failure_kind={} elapsed_ms={}",
                 result.http_status, result.auth_rejected,
                 desktop_http_failure_kind_to_string(kind), elapsed.elapsed());
    return result;
}

namespace {

// The validations a thread waits for without processing events, so a quit can end them.
std::mutex waiting_validations_mutex;
// Holds borrowed pointers, each valid only from its insert to its erase in
// validate_session_without_events, which owns the thread.
std::set<QThread *> waiting_validations;

} // namespace

AgentSessionValidationResult AgentAuthWorkerService::validate_session_without_events(
    const AgentSessionValidationRequest &request)
{
    AgentSessionValidationResult result;
    // The worker writes straight into this stack frame, which holds because the function does not
    // return before wait() has seen the thread end. The request is copied instead.
    const std::unique_ptr<QThread> thread(
        QThread::create([&result, request] { result = validate_session(request); }));
    thread->start();
    {
        // This inner scope releases the mutex before the wait; holding it longer would block
        // abort_validations_without_events until the request had ended by itself.
        const std::lock_guard<std::mutex> lock(waiting_validations_mutex);
        waiting_validations.insert(thread.get());
    }
    // The request ends within its own wait, or when a quit ends it, so this does too.
    thread->wait();
    // The entry goes before the QThread is destroyed on return, so the set never offers a deleted
    // thread.
    const std::lock_guard<std::mutex> lock(waiting_validations_mutex);
    waiting_validations.erase(thread.get());
    return result;
}

void AgentAuthWorkerService::abort_validations_without_events()
{
    // Holding the lock through the loop keeps waiting callers from erasing and destroying their
    // threads meanwhile. quit() exits the local loop in wait_for_network_reply, which then finds
    // the reply unfinished and aborts it.
    const std::lock_guard<std::mutex> lock(waiting_validations_mutex);
    // Ends the network wait: the validation fails as aborted, a check without a verdict.
    for (QThread *thread : waiting_validations)
        thread->quit();
}

// Handles the secure store first and the state store second, independently: a keychain failure is
// recorded but does not stop the database write. Both ok flags start true, so a half that was not
// requested reads as ok.
AgentSessionPersistenceResult AgentAuthWorkerService::persist_session(
    const AgentSessionPersistenceRequest &request)
{
    AgentSessionPersistenceResult result;
    if (request.persist_secure_store) {
        if (request.secure_store_key.trimmed().isEmpty()) {
            result.secure_store_ok = false;
            result.secure_store_error = QStringLiteral("Session secure-store key is unavailable");
        } else if (const std::unique_ptr<SecureStore> store = make_platform_secure_store(
                       request.secure_store_service, request.secure_store_timeout_ms)) {
            // A session not to be remembered removes the item under this key, so an earlier saved
            // cookie does not outlive the choice.
            result.secure_store_ok =
                request.remember
                    ? store->write_text(request.secure_store_key, request.session_cookie,
                                        &result.secure_store_error)
                    : store->remove(request.secure_store_key, &result.secure_store_error);
        } else {
            result.secure_store_ok = false;
            result.secure_store_error = QStringLiteral("No secure store configured");
        }
    }
    // Leaves state_store_ok true with no active session loaded, so the flag alone does not prove
    // that a row was written.
    if (!request.persist_state || request.state_store_path.trimmed().isEmpty()
        || request.routing_json.isEmpty())
        return result;
    SqliteDesktopStateStore store(request.state_store_path);
    if (!store.open(&result.state_store_error)) {
        result.state_store_ok = false;
        return result;
    }
    // The resolver works through a pointer to the store, so the store is declared first and
    // outlives it.
    DesktopEndpointResolver resolver(request.config, &store);
    if (request.remember_routing)
        resolver.remember_routing_from_json(request.routing_identifier, request.routing_json);
    if (request.remember_active_session) {
        result.state_store_ok = resolver.remember_active_session_from_routing_json(
            request.routing_json, request.app_base_url, request.api_base_url,
            request.secure_store_key, request.remember, request.session_expires_at,
            request.last_validated_at);
        if (result.state_store_ok) {
            // Reads the row back so the caller receives what the store now holds. A save that
            // succeeds but reads back nothing keeps state_store_ok true, with
            // active_session_loaded false and an error text.
            result.active_session = store.active_session(&result.state_store_error);
            result.active_session_loaded = result.active_session.has_value();
            if (!result.active_session_loaded && result.state_store_error.isEmpty())
                result.state_store_error =
                    QStringLiteral("Saved active desktop session could not be read");
        } else {
            result.state_store_error = QStringLiteral("Could not save active desktop session");
        }
    }
    return result;
}

AgentMfaStatusResult AgentAuthWorkerService::fetch_mfa_status(const AgentMfaStatusRequest &request)
{
    AgentMfaStatusResult result;
    std::optional<WorkerExchange> exchange =
        session_get(request.api_base_url, request.session_cookie, "/api/v1/mfa/status",
                    request.timeout_ms, request.allow_local_http, &result.error);
    if (!exchange)
        return result;
    result.http_status = exchange->http_status;
    result.ok = !exchange->oversize && is_2xx(result.http_status);
    // Also false for a failed request or a missing or non-boolean field, so it means something
    // only together with ok.
    result.totp_enabled = exchange->object.value(QStringLiteral("totp_enabled")).toBool();
    if (result.ok)
        return result;
    // An oversize body gets its own text here because transport_error() would describe it as a
    // failed session validation.
    if (exchange->transport_failure())
        result.error = exchange->oversize
                           ? QStringLiteral("Could not load two-factor authentication status.")
                           : exchange->transport_error();
    else
        result.error = classify_desktop_http_failure(
                           exchange->reply.get(), exchange->body,
                           QStringLiteral("Could not load two-factor authentication status."))
                           .message;
    return result;
}

} // namespace vorlen::desktop::agent_detail
