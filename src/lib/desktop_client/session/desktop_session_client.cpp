/*
 * Runs the desktop sign-in, session check and sign-out over HTTP and looks after the session
 * cookie these calls share. Every request goes through send(), which blocks until the reply ends
 * or times out and returns an Exchange that the calling method turns into its own result. The
 * cookie lives in session_cookie_: login replies fill it, send() attaches it to the next request,
 * and persist_session() and restore_session() move it to and from the secure store. When there is
 * a resolver, it chooses the endpoint and store key and remembers the active session. A sign-in
 * that needs a second factor must finish on the same client object, because login() leaves the
 * identifier, the remember flag and the endpoint there.
 */
#include "desktop_client/session/desktop_session_client.h"

#include "core/desktop_diagnostics.h"
#include "core/desktop_url_rule.h"
#include "desktop_client/session/desktop_http_failure.h"
#include "desktop_client/secure_store/secure_store.h"
#include "native_client/form_encoding.h"
#include "native_client/json_int64.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>

namespace vorlen::desktop {

namespace {

// Store key used when neither the active session nor cookie_key_ names one. restore_session() also
// tries it last, so changing the text would orphan cookies saved under it.
const QString kLegacyKey = QStringLiteral("vf_sid");

// A missing field and one of another type both give an empty string, so callers need only test
// isEmpty(). A number such as 42 is not converted to text.
QString json_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

bool is_2xx(int status)
{
    return status >= 200 && status <= 299;
}

// Matching is exact and case-sensitive, so "Verified" gives Unknown. NetworkError and ServerError
// never come from here; desktop_login_challenge_status() sets them from the outcome of the
// request.
DesktopLoginChallengeStatus parse_desktop_login_challenge_status(const QString &text)
{
    if (text == QLatin1String("pending"))
        return DesktopLoginChallengeStatus::Pending;
    if (text == QLatin1String("verified"))
        return DesktopLoginChallengeStatus::Verified;
    if (text == QLatin1String("consumed"))
        return DesktopLoginChallengeStatus::Consumed;
    if (text == QLatin1String("failed"))
        return DesktopLoginChallengeStatus::Failed;
    if (text == QLatin1String("expired"))
        return DesktopLoginChallengeStatus::Expired;
    return DesktopLoginChallengeStatus::Unknown;
}

// The values are percent-encoded before they are joined, so the '&' in a password like "a&b"
// cannot end the field early. The challenge id field is sent even when it is empty.
QByteArray desktop_login_form(const LoginRequest &request)
{
    QByteArray form = "username=" + native::percent_encode_unreserved(request.username);
    form += "&password=" + native::percent_encode_unreserved(request.password);
    form += QByteArray("&remember_me=") + (request.remember_me ? "true" : "false");
    form += "&desktop_login_challenge_id="
        + native::percent_encode_unreserved(request.desktop_login_challenge_id);
    return form;
}

} // namespace

// Outcome of one request. It owns the reply, because callers still read its headers and classify
// it after send() returns, and that ownership makes it movable but not copyable. The reply is null
// when the request was refused before sending.
struct DesktopSessionClient::Exchange
{
    // Nested, not file-local: batched builds warn of a file-local type in a member's type.
    struct ReplyDeleter
    {
        // Deletion waits for the event loop, so events Qt still has queued for the reply do not
        // meet a destroyed object.
        void operator()(QNetworkReply *reply) const
        {
            if (reply)
                reply->deleteLater();
        }
    };

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply;
    QByteArray body;
    int http_status = 0;
    int network_error = 0;
    QString error_string;
    QJsonObject object;

    // Qt also reports an error for HTTP failures, so the error code alone is not enough. A 401
    // gives network_error 204 with status 401, which is an answer from the server; a refused
    // connection gives error 1 with status 0, which is a transport failure.
    bool transport_failure() const { return network_error != 0 && http_status == 0; }
    native::RawHeaderPairs headers() const
    {
        return reply ? reply->rawHeaderPairs() : native::RawHeaderPairs();
    }
};

// The table is indexed by the enum's number, so its order must follow the enumerators. A number
// outside 0 to 7 gives "unknown" instead of reading past the table.
QString desktop_login_challenge_status_to_string(DesktopLoginChallengeStatus status)
{
    static const char *const names[] = { "unknown", "pending", "verified", "consumed", "failed",
        "expired", "network_error", "server_error" };
    const auto index = static_cast<std::int32_t>(status);
    return QString::fromLatin1(index >= 0 && index < 8 ? names[index] : names[0]);
}

// Form without a resolver: one URL serves as both app and API address, and nothing is remembered
// after login. A null network falls back to the manager this object owns.
DesktopSessionClient::DesktopSessionClient(QUrl base_url, SecureStore *store,
    QNetworkAccessManager *network, QObject *parent, bool allow_local_http)
    : QObject(parent)
    , base_url_(std::move(base_url))
    , secure_store_(store)
    , network_(network ? network : &owned_network_)
    , allow_local_http_(allow_local_http)
{
    selection_.app_base_url = base_url_;
    selection_.api_base_url = base_url_;
}

// Starts from the endpoint and store key of the remembered active session, so a restored cookie
// goes back to the server it belongs to. With a null resolver the production bootstrap address is
// used and selection_ keeps its defaults.
DesktopSessionClient::DesktopSessionClient(DesktopEndpointResolver *resolver, SecureStore *store,
    QNetworkAccessManager *network, QObject *parent)
    : QObject(parent)
    , resolver_(resolver)
    , secure_store_(store)
    , network_(network ? network : &owned_network_)
{
    if (resolver_) {
        selection_ = resolver_->active_session_endpoint();
        base_url_ = selection_.api_base_url;
        cookie_key_ = resolver_->secure_store_key_for_active_session();
        allow_local_http_ = resolver_->config().allow_local_http;
    } else {
        base_url_ = DesktopConfig::production_defaults().bootstrap_api_base_url;
    }
}

// Blocks the caller but runs a nested event loop, so other slots, including ones that use this
// client, can run before it returns. The client must stay alive until then, and callers should not
// assume that shared members such as session_cookie_ are unchanged afterwards.
DesktopSessionClient::Exchange DesktopSessionClient::send(const QString &operation,
    const QByteArray &method, const QString &path, const QByteArray &content_type, bool accept_json,
    const QByteArray &body, const QUrl &logged_url)
{
    // The path may already hold percent escapes from a challenge id. Parsing it as encoded text
    // keeps "%2F" inside the id instead of turning it into a path separator or escaping it twice.
    const QUrl url
        = native::service_url_for_path(base_url_, QUrl::fromEncoded(path.toUtf8(), QUrl::TolerantMode));
    std::optional<QNetworkRequest> built
        = native::build_session_request(url, session_cookie_, allow_local_http_);

    Exchange exchange;
    const QString shown = diagnostic_url(logged_url.isEmpty() ? url : logged_url);
    // A refused request gets a non-zero error with status 0, so transport_failure() is true and
    // callers handle it like a lost connection, showing the refusal text as the error.
    if (!built) {
        exchange.network_error = QNetworkReply::ProtocolUnknownError;
        exchange.error_string = native::session_request_refused_message();
        VF_LOG_WARNING("desktop_http op={} endpoint={} status={} network_error={} elapsed_ms={} "
                       "error={}",
            operation, shown, 0, 99, 0, QStringLiteral("missing reply"));
        return exchange;
    }

    QNetworkRequest &request = *built;
    if (!content_type.isEmpty())
        request.setRawHeader("Content-Type", content_type);
    if (accept_json)
        request.setRawHeader("Accept", "application/json");

    QElapsedTimer elapsed;
    elapsed.start();
    QNetworkReply *reply = nullptr;
    if (method == "GET")
        reply = network_->get(request);
    else
        reply = network_->post(request, body);
    exchange.reply.reset(reply);

    // A reply that has already finished will not emit finished() again, and waiting for it would
    // last the whole timeout. Whichever of reply and timer comes first ends the loop.
    if (!reply->isFinished()) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(request_timeout_ms_);
        loop.exec();
        // The timer won. Aborting finishes the reply, so the error code and text read below
        // describe a cancelled request.
        if (!reply->isFinished())
            reply->abort();
    }
    // abort() closes the reply, and reading a closed device gives no data and a Qt warning.
    if (reply->isOpen())
        exchange.body = reply->readAll();
    // Without a response the attribute is invalid and toInt() gives 0, the value
    // transport_failure() relies on.
    exchange.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    exchange.network_error = reply->error();
    exchange.error_string = reply->errorString();
    QJsonParseError parse_error {};
    const QJsonDocument document = QJsonDocument::fromJson(exchange.body, &parse_error);
    // A body that is not a JSON object, such as an HTML page or an array, leaves object empty, so
    // field lookups give empty strings. The raw bytes stay in body for failure classification.
    if (parse_error.error == QJsonParseError::NoError && document.isObject())
        exchange.object = document.object();

    // This picks the log severity only. A 302 without a network error is logged as info, yet
    // is_2xx() still rejects it in the callers.
    const bool clean
        = exchange.network_error == 0 && exchange.http_status >= 200 && exchange.http_status <= 399;
    const auto severity = clean ? triv::info : triv::warning;
    VF_LOG(severity,
        "desktop_http op={} endpoint={} status={} network_error={} elapsed_ms={} error={}",
        operation, shown, exchange.http_status, exchange.network_error, elapsed.elapsed(),
        exchange.error_string);
    return exchange;
}

// Moves selection_, base_url_ and cookie_key_ together, so the request address and the store key
// refer to the same vertical. Without a resolver, or with a blank identifier, the current endpoint
// stays in force.
void DesktopSessionClient::resolve_login_endpoint_for_identifier(const QString &identifier)
{
    if (!resolver_ || identifier.trimmed().isEmpty())
        return;
    selection_ = resolver_->endpoint_for_login_identifier(identifier);
    base_url_ = selection_.api_base_url;
    cookie_key_ = resolver_->secure_store_key_for_vertical(selection_.vertical);
    VF_LOG_INFO("desktop_endpoint login_identifier_fp={} vertical={} endpoint={} from_config={} "
                "from_state={}",
        diagnostic_fingerprint(identifier, 12), selection_.vertical, diagnostic_endpoint(base_url_),
        selection_.from_config, selection_.from_state);
}

// Lets the caller choose the endpoint; an invalid API address is ignored and nothing changes. With
// a resolver, a later login() or create_login_challenge() with a non-blank identifier resolves
// again and replaces this choice.
void DesktopSessionClient::set_login_endpoint_selection(DesktopEndpointSelection selection)
{
    if (!selection.api_base_url.isValid())
        return;
    // Read before the next line moves the selection away.
    base_url_ = selection.api_base_url;
    selection_ = std::move(selection);
    if (resolver_)
        cookie_key_ = resolver_->secure_store_key_for_vertical(selection_.vertical);
}

// Resolves the endpoint first, because the challenge has to be created on the server that
// base_url_ names at the time of sending. desktop_login_challenge_status() does not resolve again,
// so it asks whichever endpoint is current.
DesktopLoginChallengeResult DesktopSessionClient::create_login_challenge(const QString &identifier)
{
    resolve_login_endpoint_for_identifier(identifier);
    const Exchange exchange = send(QStringLiteral("create_login_challenge"), "POST",
        QStringLiteral("/api/v1/desktop-login-challenges"), {}, true, {});
    DesktopLoginChallengeResult result;
    result.http_status = exchange.http_status;
    result.ok = is_2xx(exchange.http_status);
    result.body = exchange.object;
    result.challenge_id = json_text(result.body, "desktop_login_challenge_id");
    // The id is accepted under either field name, with the longer one preferred.
    if (result.challenge_id.isEmpty())
        result.challenge_id = json_text(result.body, "challenge_id");
    // A relative link such as "/verify" takes its scheme and host from the API address; an
    // absolute link stays as it is.
    result.challenge_url
        = base_url_.resolved(QUrl(json_text(result.body, "challenge_url"), QUrl::TolerantMode));
    result.status = parse_desktop_login_challenge_status(json_text(result.body, "status"));
    // Here the flag only fills in for a status that was absent or not recognised; "pending"
    // together with verified=true stays Pending. The comparison wants a JSON boolean, so the
    // string "true" does not count.
    if (result.status == DesktopLoginChallengeStatus::Unknown
        && result.body.value(QLatin1String("verified")) == QJsonValue(true))
        result.status = DesktopLoginChallengeStatus::Verified;
    result.error = json_text(result.body, "error");
    // The page is opened in the user's browser: never an address the rule refuses. The
    // challenge itself stands; the caller tells the user the link was not valid.
    if (result.ok && !desktop_url_is_allowed(result.challenge_url, allow_local_http_)) {
        result.challenge_url = QUrl();
    } else if (!result.ok) {
        // A transport failure has no server answer to classify, so Qt's own text is used.
        // Otherwise the classified message replaces the raw error code taken from the body.
        result.error = exchange.transport_failure()
            ? exchange.error_string
            : classify_desktop_http_failure(exchange.reply.get(), exchange.body,
                QStringLiteral("Could not start browser verification."))
                  .message;
    }
    VF_LOG_INFO("desktop_login_challenge create ok={} status={} challenge_fp={} "
                "challenge_status={}",
        result.ok, result.http_status, diagnostic_fingerprint(result.challenge_id, 12),
        desktop_login_challenge_status_to_string(result.status));
    return result;
}

DesktopLoginChallengeStatusResult DesktopSessionClient::desktop_login_challenge_status(
    const QString &challenge_id)
{
    DesktopLoginChallengeStatusResult result;
    const QString id = challenge_id.trimmed();
    // An empty id would produce a path with a missing segment, so the call fails here without
    // sending anything.
    if (id.isEmpty()) {
        result.status = DesktopLoginChallengeStatus::Failed;
        result.error = QStringLiteral("Missing challenge id");
        return result;
    }
    const QString path = QStringLiteral("/api/v1/desktop-login-challenges/%1/status")
                             .arg(QString::fromLatin1(native::percent_encode_unreserved(id)));
    // The challenge id never reaches the log, not even inside the path.
    const QUrl logged
        = base_url_.resolved(QUrl(QStringLiteral("/api/v1/desktop-login-challenges/%1/status")
                                      .arg(diagnostic_fingerprint(id, 12))));
    const Exchange exchange
        = send(QStringLiteral("desktop_login_challenge_status"), "GET", path, {}, true, {}, logged);
    result.http_status = exchange.http_status;
    result.body = exchange.object;
    result.error = json_text(result.body, "error");
    result.status = parse_desktop_login_challenge_status(json_text(result.body, "status"));
    // Unlike at creation, a true flag overrides whatever status text came with it.
    if (result.body.value(QLatin1String("verified")) == QJsonValue(true))
        result.status = DesktopLoginChallengeStatus::Verified;
    const QJsonValue expires = result.body.value(QLatin1String("expires_at"));
    result.expires_at = native::json_int64(expires).value_or(0);
    if (exchange.transport_failure()) {
        result.status = DesktopLoginChallengeStatus::NetworkError;
        result.error = exchange.error_string;
    } else if (!is_2xx(exchange.http_status)) {
        const DesktopHttpFailure failure = classify_desktop_http_failure(exchange.reply.get(),
            exchange.body, QStringLiteral("Could not check browser verification."));
        result.error = failure.message;
        // These two kinds say nothing about the challenge itself, so they are reported as
        // NetworkError even when the status code is in the 500s. A 503 of another kind becomes
        // ServerError, and a 404 keeps the status parsed from the body.
        if (failure.kind == DesktopHttpFailureKind::CloudflareChallenge
            || failure.kind == DesktopHttpFailureKind::RateLimited)
            result.status = DesktopLoginChallengeStatus::NetworkError;
        else if (exchange.http_status >= 500)
            result.status = DesktopLoginChallengeStatus::ServerError;
    }
    const auto status = static_cast<std::int32_t>(result.status);
    // Numbers 1 to 5 run from pending to expired, the states a server can name. A 200 reply with
    // an unrecognised status is therefore not ok, while a 200 reply with "expired" is: ok means
    // the question was answered, not that the user was verified.
    result.ok = is_2xx(exchange.http_status) && status >= 1 && status <= 5;
    VF_LOG_DEBUG("desktop_login_challenge status ok={} challenge_fp={} challenge_status={}",
        result.ok, diagnostic_fingerprint(id, 12),
        desktop_login_challenge_status_to_string(result.status));
    return result;
}

// The identifier and remember flag are stored before sending because a sign-in that stops at
// MfaRequired is finished by another call, which takes neither. The endpoint must also be resolved
// first, since send() builds the address from base_url_.
LoginResult DesktopSessionClient::login(const LoginRequest &request)
{
    login_identifier_ = request.username;
    remember_me_ = request.remember_me;
    resolve_login_endpoint_for_identifier(request.username);
    LoginResult result
        = post_login_form(QStringLiteral("/api/v1/desktop-login"), desktop_login_form(request));
    VF_LOG_INFO("desktop_login result={} http_status={} identifier_fp={}",
        login_status_to_string(result.status), result.http_status,
        diagnostic_fingerprint(login_identifier_, 12));
    remember_after_login(result, true);
    return result;
}

// Must follow login() on the same client, with the challenge id from its result. It does not
// resolve the endpoint again, so the code goes to the server that issued the challenge as long as
// the selection has not been changed.
LoginResult DesktopSessionClient::complete_totp_login(
    const QString &challenge_id, const QString &code)
{
    LoginResult result = post_mfa_json(QStringLiteral("/api/v1/mfa/totp/verify-login"),
        { { QStringLiteral("challenge_id"), challenge_id }, { QStringLiteral("code"), code } });
    VF_LOG_INFO("desktop_mfa result={} http_status={}", login_status_to_string(result.status),
        result.http_status);
    remember_after_login(result, false);
    return result;
}

// Same preconditions as complete_totp_login(); only the path and the name of the code field
// differ.
LoginResult DesktopSessionClient::complete_recovery_code_login(
    const QString &challenge_id, const QString &recovery_code)
{
    LoginResult result = post_mfa_json(QStringLiteral("/api/v1/mfa/recovery-code/verify-login"),
        { { QStringLiteral("challenge_id"), challenge_id },
            { QStringLiteral("recovery_code"), recovery_code } });
    VF_LOG_INFO("desktop_mfa result={} http_status={}", login_status_to_string(result.status),
        result.http_status);
    remember_after_login(result, false);
    return result;
}

LoginResult DesktopSessionClient::post_login_form(const QString &path, const QByteArray &form)
{
    return parse_login_reply(
        send(path, "POST", path, "application/x-www-form-urlencoded", true, form));
}

LoginResult DesktopSessionClient::post_mfa_json(const QString &path, const QJsonObject &object)
{
    return parse_login_reply(send(path, "POST", path, "application/json", true,
        QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

// Shared by the password and second-factor steps. The order of the checks decides the result:
// transport failure, success, the special cases named in the body, and last the plain status code.
LoginResult DesktopSessionClient::parse_login_reply(const Exchange &exchange)
{
    LoginResult result;
    result.http_status = exchange.http_status;
    result.body = exchange.object;
    result.web_session = native::session_metadata_from_body(result.body);
    result.error = json_text(result.body, "error");
    result.home_vertical = json_text(result.body, "home_vertical");
    result.home_app_host = json_text(result.body, "home_app_host");
    result.home_vertical_display_name = json_text(result.body, "home_vertical_display_name");
    result.current_vertical = json_text(result.body, "current_vertical");
    result.global_account_guid = json_text(result.body, "global_account_guid");
    result.email = json_text(result.body, "email").trimmed();

    if (exchange.transport_failure()) {
        result.status = LoginStatus::NetworkError;
        result.error = exchange.error_string;
        return result;
    }
    const QString cookie = native::session_cookie_from_set_cookie_headers(exchange.headers());
    // The cookie is kept whatever the HTTP status, so an MFA-required reply that sets one has it
    // sent with the verification request. A new cookie also lifts the block that end_session()
    // puts on restore_session().
    if (!cookie.isEmpty()) {
        result.session_cookie = cookie;
        session_cookie_ = cookie;
        session_ended_ = false;
    }
    // A 2xx status alone is not a sign-in. A 200 without a cookie but with mfa_required=true goes
    // on to the next check and becomes MfaRequired.
    if (is_2xx(result.http_status) && !result.session_cookie.isEmpty()) {
        result.status = LoginStatus::Success;
        return result;
    }
    if (result.body.value(QLatin1String("mfa_required")) == QJsonValue(true)) {
        result.status = LoginStatus::MfaRequired;
        result.challenge_id = json_text(result.body, "challenge_id");
        for (const QJsonValue &method : result.body.value(QLatin1String("methods")).toArray()) {
            const QString name = method.isString() ? method.toString() : QString();
            // Entries that are not strings, or are empty, are skipped, so the list holds only
            // usable names.
            if (!name.isEmpty())
                result.methods.append(name);
        }
        return result;
    }
    if (result.body.value(QLatin1String("email_verification_required")) == QJsonValue(true)) {
        result.status = LoginStatus::EmailVerificationRequired;
        return result;
    }
    // The two error codes are compared here, before the classification below can replace
    // result.error with readable text.
    if (result.error == QLatin1String("desktop_login_challenge_required")) {
        result.status = LoginStatus::HumanVerificationRequired;
        return result;
    }
    if (result.error == QLatin1String("wrong_vertical")) {
        result.status = LoginStatus::WrongVertical;
        result.redirect_url = json_text(result.body, "redirect_url");
        // The caller opens it: an address the rule refuses is dropped.
        if (!desktop_url_is_allowed(QUrl(result.redirect_url), allow_local_http_))
            result.redirect_url.clear();
        return result;
    }
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        exchange.reply.get(), exchange.body, QStringLiteral("Sign in failed."));
    // The server's own error text is kept when there is one, except on a Cloudflare challenge,
    // where the classified message takes its place.
    if (failure.kind == DesktopHttpFailureKind::CloudflareChallenge
        || result.error.trimmed().isEmpty())
        result.error = failure.message;
    // 401 has to be tested before the 400 to 499 range, which would otherwise make it
    // InvalidRequest. A 403 gives InvalidRequest and a 502 gives ServerError.
    if (result.http_status == 401)
        result.status = LoginStatus::Unauthorized;
    else if (result.http_status >= 400 && result.http_status <= 499)
        result.status = LoginStatus::InvalidRequest;
    else if (result.http_status >= 500)
        result.status = LoginStatus::ServerError;
    return result;
}

// Passes what a login taught to the resolver. Only the key's name is recorded here; the cookie
// itself reaches the secure store through persist_session().
void DesktopSessionClient::remember_after_login(const LoginResult &result, bool password_form)
{
    if (!resolver_)
        return;
    // A wrong-vertical answer is a failed login, but its body can still say where the account
    // belongs. Only the password step passes it on, and this happens before the persistence check.
    if (password_form && result.status == LoginStatus::WrongVertical)
        resolver_->remember_routing_from_json(login_identifier_, result.body);
    if (result.status != LoginStatus::Success || !persistence_enabled_)
        return;
    resolver_->remember_routing_from_json(login_identifier_, result.body);
    // Same order as key_order_a(), so the recorded name matches the key that persist_session()
    // writes to.
    QString key;
    if (const auto session = resolver_->active_session();
        session && !session->secure_store_key.isEmpty())
        key = session->secure_store_key;
    else if (!cookie_key_.isEmpty())
        key = cookie_key_;
    else
        key = kLegacyKey;
    resolver_->remember_successful_session(login_identifier_, selection_.app_base_url, base_url_,
        key, remember_me_, result.web_session.expires_at, 0);
}

// Prefers the key recorded with the active session, then cookie_key_, then the legacy key. With K1
// in the active session and K2 in cookie_key_ this gives K1, while key_order_b() gives K2.
QString DesktopSessionClient::key_order_a() const
{
    if (!resolver_)
        return kLegacyKey;
    if (const auto session = resolver_->active_session();
        session && !session->secure_store_key.isEmpty())
        return session->secure_store_key;
    return cookie_key_.isEmpty() ? kLegacyKey : cookie_key_;
}

// Prefers the key this client last used or selected. persist_session() uses this order when it
// removes the item for an empty cookie.
QString DesktopSessionClient::key_order_b() const
{
    if (!cookie_key_.isEmpty())
        return cookie_key_;
    if (resolver_) {
        if (const auto session = resolver_->active_session();
            session && !session->secure_store_key.isEmpty())
            return session->secure_store_key;
    }
    return kLegacyKey;
}

QString DesktopSessionClient::current_session_secure_store_key() const
{
    return key_order_a();
}

QUrl DesktopSessionClient::app_base_url() const
{
    return selection_.app_base_url.isEmpty() ? base_url_ : selection_.app_base_url;
}

// Both conditions must hold before the store is touched. The error text is written only on
// failure, and callers may pass null for it.
bool DesktopSessionClient::custody_available(QString *error) const
{
    if (!persistence_enabled_) {
        if (error)
            *error = QStringLiteral("Local session state persistence is disabled");
        return false;
    }
    if (!secure_store_) {
        if (error)
            *error = QStringLiteral("No secure store configured");
        return false;
    }
    return true;
}

// Loads the cookie into memory without asking the server whether it is still valid;
// validate_session() does that.
bool DesktopSessionClient::restore_session(QString *error)
{
    if (!custody_available(error))
        return false;
    // The ended session's removal from the store runs later, on another thread: until a new
    // cookie comes, whatever the store still holds belongs to the session that ended.
    if (session_ended_) {
        if (error)
            *error = QStringLiteral("The session has ended");
        VF_LOG_INFO("desktop_session restore_result ok=false session_ended=true");
        return false;
    }
    // The endpoint is reset along with the key, so the restored cookie is not sent to a server
    // picked by an earlier login attempt.
    if (resolver_) {
        selection_ = resolver_->active_session_endpoint();
        base_url_ = selection_.api_base_url;
    }
    cookie_key_ = key_order_a();
    VF_LOG_INFO("desktop_session restore key_fp={} endpoint={}",
        diagnostic_fingerprint(cookie_key_, 12), diagnostic_endpoint(base_url_));
    if (const auto stored = secure_store_->read_text(cookie_key_, error)) {
        session_cookie_ = *stored;
        VF_LOG_INFO("desktop_session restore_result ok=true legacy=false");
        return true;
    }
    // The legacy key was the one just tried, so a second read would only repeat the failure.
    if (cookie_key_ == kLegacyKey) {
        VF_LOG_INFO("desktop_session restore_result ok=false");
        return false;
    }
    VF_LOG_INFO("desktop_session restore_fallback legacy_key key_fp={}",
        diagnostic_fingerprint(cookie_key_, 12));
    // cookie_key_ now stays on the legacy key even if this read fails too. If the active session
    // names another key, the next persist_session() with a cookie writes there instead.
    cookie_key_ = kLegacyKey;
    if (const auto stored = secure_store_->read_text(kLegacyKey, error)) {
        session_cookie_ = *stored;
        VF_LOG_INFO("desktop_session restore_result ok=true legacy=true");
        return true;
    }
    VF_LOG_INFO("desktop_session restore_result ok=false");
    return false;
}

// Makes the store match memory: a cookie is written, and an empty one means the stored item is
// removed. Calling this after clear_session() therefore deletes the saved session.
bool DesktopSessionClient::persist_session(QString *error)
{
    if (!custody_available(error))
        return false;
    if (!session_cookie_.isEmpty()) {
        // Remembering the key that is written lets a later removal through key_order_b() find the
        // same item.
        cookie_key_ = key_order_a();
        const bool ok = secure_store_->write_text(cookie_key_, session_cookie_, error);
        VF_LOG_INFO("desktop_session persist key_fp={} ok={} error={}",
            diagnostic_fingerprint(cookie_key_, 12), ok, error ? *error : QString());
        return ok;
    }
    const QString key = key_order_b();
    const bool ok = secure_store_->remove(key, error);
    VF_LOG_INFO("desktop_session persist_empty remove_key_fp={} ok={} error={}",
        diagnostic_fingerprint(key, 12), ok, error ? *error : QString());
    return ok;
}

// Takes over a cookie obtained outside this client's own requests. With persist false it changes
// memory only, and works even when persistence is disabled.
bool DesktopSessionClient::adopt_rotated_session_cookie(
    const QString &cookie, QString *error, bool persist)
{
    // Checked before anything changes, so this refusal leaves the current cookie in place.
    if (persist && !persistence_enabled_) {
        if (error)
            *error = QStringLiteral("Local session state persistence is disabled");
        return false;
    }
    const QString trimmed = cookie.trimmed();
    if (trimmed.isEmpty()) {
        if (error)
            *error = QStringLiteral("No session cookie");
        return false;
    }
    // An unchanged cookie counts as success and causes no store write, even with persist set.
    if (trimmed == session_cookie_) {
        if (error)
            error->clear();
        return true;
    }
    session_cookie_ = trimmed;
    session_ended_ = false;
    // If the write fails, the method returns false but the new cookie stays in use in memory.
    if (persist)
        return persist_session(error);
    if (error)
        error->clear();
    return true;
}

SessionValidationResult DesktopSessionClient::validate_session()
{
    SessionValidationResult result;
    // Without a cookie there is nothing to check, so no request is sent and
    // authentication_required is not set.
    if (session_cookie_.trimmed().isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    const Exchange exchange = send(
        QStringLiteral("validate_session"), "GET", QStringLiteral("/api/v1/me"), {}, true, {});
    result.http_status = exchange.http_status;
    result.body = exchange.object;
    result.web_session = native::session_metadata_from_body(result.body);
    result.ok = is_2xx(exchange.http_status);
    if (result.ok) {
        const QString fresh = native::session_cookie_from_set_cookie_headers(exchange.headers());
        // The server may replace the cookie during the check, and later requests must use the new
        // one.
        if (!fresh.isEmpty() && fresh != session_cookie_) {
            session_cookie_ = fresh;
            bool persisted = true;
            QString write_error;
            const auto session = resolver_ ? resolver_->active_session() : std::nullopt;
            // A session the user chose not to remember keeps its new cookie in memory only. With
            // no active session on record the cookie is written. A failed write is logged and does
            // not turn the valid session into a failure.
            if (!session || session->remembered)
                persisted = persist_session(&write_error);
            VF_LOG_INFO("desktop_session validation_cookie_rotated persisted={} error={}",
                persisted, write_error);
        }
        return result;
    }
    // Returns before either flag is set, so a caller can tell being offline from a server that
    // demands a new sign-in.
    if (exchange.transport_failure()) {
        result.error = exchange.error_string;
        return result;
    }
    const DesktopHttpFailure failure = classify_desktop_http_failure(
        exchange.reply.get(), exchange.body, QStringLiteral("Session validation failed"));
    result.authentication_required = failure.kind == DesktopHttpFailureKind::AuthenticationRequired;
    result.cloudflare_challenge = failure.kind == DesktopHttpFailureKind::CloudflareChallenge;
    result.error = failure.message;
    return result;
}

// Local state is cleared only after the server answers with a 2xx status. On any other outcome the
// cookie stays, so the caller can try again or decide from failure_kind what to do.
bool DesktopSessionClient::logout(QString *error, DesktopHttpFailureKind *failure_kind)
{
    // Set first so that the caller's variable has a defined value on success and on transport
    // failure too.
    if (failure_kind)
        *failure_kind = DesktopHttpFailureKind::Other;
    const Exchange exchange = send(QStringLiteral("logout"), "POST",
        QStringLiteral("/api/v1/logout"), "application/x-www-form-urlencoded", false, QByteArray());
    if (is_2xx(exchange.http_status)) {
        session_cookie_.clear();
        if (resolver_ && persistence_enabled_)
            resolver_->clear_active_session();
        if (secure_store_ && persistence_enabled_) {
            (void)secure_store_->remove(key_order_a(), error);
        } else if (error) {
            error->clear();
        }
        return true;
    }
    // Qt's text serves for a transport failure; when the server did answer, the classified message
    // and kind replace it.
    QString message = exchange.error_string;
    if (!exchange.transport_failure()) {
        const DesktopHttpFailure failure = classify_desktop_http_failure(exchange.reply.get(),
            exchange.body,
            QStringLiteral("Logout failed with HTTP status %1").arg(exchange.http_status));
        message = failure.message;
        if (failure_kind)
            *failure_kind = failure.kind;
    }
    if (error)
        *error = message;
    return false;
}

// Empties memory only, so restore_session() can load the stored cookie again. end_session() blocks
// that as well.
void DesktopSessionClient::clear_session()
{
    session_cookie_.clear();
}

// The block lasts until a login reply or adopt_rotated_session_cookie() brings a new cookie. The
// store is not touched here.
void DesktopSessionClient::end_session()
{
    session_cookie_.clear();
    session_ended_ = true;
}

// Leaves out secure_store_key, so the output does not show which store item holds the cookie. A
// field added to the struct appears here only if it is inserted by hand.
QJsonObject desktop_active_session_to_safe_json(const DesktopActiveSession &session)
{
    QJsonObject object;
    object.insert(QStringLiteral("home_vertical"), session.home_vertical);
    object.insert(QStringLiteral("current_vertical"), session.current_vertical);
    object.insert(
        QStringLiteral("app_base_url"), session.app_base_url.toString(QUrl::FullyEncoded));
    object.insert(
        QStringLiteral("api_base_url"), session.api_base_url.toString(QUrl::FullyEncoded));
    object.insert(QStringLiteral("global_account_guid"), session.global_account_guid);
    object.insert(QStringLiteral("auth_stale"), session.auth_stale);
    object.insert(QStringLiteral("remembered"), session.remembered);
    // std::int64_t and qint64 can be different types of the same size, as on 64-bit Linux, where
    // the call would be ambiguous between QJsonValue's numeric constructors without the cast.
    object.insert(
        QStringLiteral("session_expires_at"), static_cast<qint64>(session.session_expires_at));
    object.insert(
        QStringLiteral("last_validated_at"), static_cast<qint64>(session.last_validated_at));
    object.insert(QStringLiteral("updated_at"), static_cast<qint64>(session.updated_at));
    return object;
}

} // namespace vorlen::desktop
