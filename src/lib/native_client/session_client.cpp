#include "native_client/session_client.h"

#include "core/desktop_url_rule.h"
#include "crypto_hash/digest.h"
#include "native_client/form_encoding.h"
#include "native_client/json_int64.h"
#include "native_client/native_secure_store.h"
#include "native_client/session_cookie.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QUuid>

namespace vorlen::native {

namespace {

const QString kBootstrapKey = QStringLiteral("mobile.session.bootstrap");
constexpr qsizetype kMaxErrorChars = 500;
constexpr std::int64_t kNoBodyCap = -1;

QString json_string(const QJsonObject &body, const char *key)
{
    const QJsonValue value = body.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A missing, non-numeric or out-of-range value reads as 0, as if absent.
std::int64_t json_int64_or_zero(const QJsonObject &body, const char *key)
{
    return json_int64(body.value(QLatin1String(key))).value_or(0);
}

QJsonObject body_object(const QByteArray &bytes, bool *was_object = nullptr)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    const bool is_object = error.error == QJsonParseError::NoError && document.isObject();
    if (was_object)
        *was_object = is_object;
    return is_object ? document.object() : QJsonObject();
}

// What an exchange the URL rule refused reports: nothing was sent.
SerializedHttpResponse refused_response()
{
    SerializedHttpResponse response;
    response.network_error = 99;
    response.error_message = session_request_refused_message();
    return response;
}

bool is_2xx(int status)
{
    return status >= 200 && status <= 299;
}

int default_port(const QUrl &url, const QString &base_scheme)
{
    return url.port(base_scheme == QLatin1String("https") ? 443 : 80);
}

// The registration challenge page must be the service's own page for exactly this challenge,
// so a reply cannot send the user's browser anywhere else.
bool registration_challenge_url_ok(const QUrl &challenge, const QUrl &base, const QString &id)
{
    if (challenge.scheme() != base.scheme())
        return false;
    if (challenge.host(QUrl::FullyDecoded) != base.host(QUrl::FullyDecoded))
        return false;
    if (default_port(challenge, base.scheme()) != default_port(base, base.scheme()))
        return false;
    if (!challenge.userInfo().isEmpty() || challenge.hasFragment())
        return false;
    if (challenge.path(QUrl::FullyDecoded) != QLatin1String("/native-login-challenge"))
        return false;
    const QUrlQuery query(challenge);
    const auto items = query.queryItems(QUrl::FullyDecoded);
    return items.size() == 1 && items.front().first == QLatin1String("login_challenge_id")
        && items.front().second == id;
}

void append_unique(QStringList &list, const QString &key)
{
    if (!list.contains(key))
        list.append(key);
}

void clear_session_error(QString *error)
{
    if (error && !error->isEmpty())
        error->clear();
}

QString base64url(const QByteArray &bytes)
{
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

QString login_status_to_string(LoginStatus status)
{
    switch (status) {
    case LoginStatus::Success:
        return QStringLiteral("success");
    case LoginStatus::MfaRequired:
        return QStringLiteral("mfa_required");
    case LoginStatus::WrongVertical:
        return QStringLiteral("wrong_vertical");
    case LoginStatus::EmailVerificationRequired:
        return QStringLiteral("email_verification_required");
    case LoginStatus::HumanVerificationRequired:
        return QStringLiteral("human_verification_required");
    case LoginStatus::Unauthorized:
        return QStringLiteral("unauthorized");
    case LoginStatus::InvalidRequest:
        return QStringLiteral("invalid_request");
    case LoginStatus::NetworkError:
        return QStringLiteral("network_error");
    case LoginStatus::ServerError:
        return QStringLiteral("server_error");
    case LoginStatus::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

LoginChallengeStatus parse_challenge_status(const QString &text)
{
    const QString word = text.trimmed().toLower();
    if (word == QLatin1String("pending"))
        return LoginChallengeStatus::Pending;
    if (word == QLatin1String("verified"))
        return LoginChallengeStatus::Verified;
    if (word == QLatin1String("consumed"))
        return LoginChallengeStatus::Consumed;
    if (word == QLatin1String("failed"))
        return LoginChallengeStatus::Failed;
    if (word == QLatin1String("expired"))
        return LoginChallengeStatus::Expired;
    return LoginChallengeStatus::Unknown;
}

QString safe_error_from_body(const QJsonObject &body, const QString &fallback)
{
    for (const char *key : { "message", "detail", "error" }) {
        const QString text = json_string(body, key);
        if (!text.isEmpty())
            return text.left(kMaxErrorChars);
    }
    return fallback;
}

SessionMetadata session_metadata_from_body(const QJsonObject &body)
{
    const QJsonValue value = body.value(QLatin1String("web_session"));
    const QJsonObject ws = value.isObject() ? value.toObject() : QJsonObject();
    SessionMetadata metadata;
    metadata.present = ws.contains(QLatin1String("persistent"))
        || ws.contains(QLatin1String("expires_at")) || ws.contains(QLatin1String("rotated_at"));
    const QJsonValue persistent = ws.value(QLatin1String("persistent"));
    metadata.persistent = persistent.isBool() && persistent.toBool();
    metadata.expires_at = json_int64_or_zero(ws, "expires_at");
    metadata.rotated_at = json_int64_or_zero(ws, "rotated_at");
    return metadata;
}

QString generation_specific_session_key(const QString &base_key)
{
    QString base = base_key.trimmed();
    if (base.isEmpty())
        base = kBootstrapKey;
    return QStringLiteral("%1.%2").arg(base, QUuid::createUuid().toString(QUuid::WithoutBraces));
}

SessionClient::SessionClient(EndpointResolver *resolver, NativeSecureStore *secure_store,
    QNetworkAccessManager *manager, NativeDiagnostics *diagnostics, QObject *parent,
    bool allow_local_http)
    : QObject(parent)
    , resolver_(resolver)
    , secure_store_(secure_store)
    , http_client_(manager)
    , diagnostics_(diagnostics ? diagnostics : &null_diagnostics_)
    , allow_local_http_(allow_local_http)
{
    if (resolver_)
        selection_ = resolver_->active_session_endpoint();
    const auto route = resolver_ ? resolver_->active_session_route() : std::nullopt;
    if (route && !route->secure_store_key.isEmpty())
        session_secure_store_key_ = route->secure_store_key;
    else if (resolver_)
        session_secure_store_key_ = resolver_->secure_store_key_for_vertical(selection_.vertical);
    else
        session_secure_store_key_ = kBootstrapKey;
    remembered_ = route ? route->remembered : false;
    route_persisted_ = resolver_ ? route.has_value() : true;
}

SessionClient::~SessionClient()
{
    wipe_code_verifier();
}

void SessionClient::select_endpoint_for_identifier(const QString &identifier)
{
    if (!resolver_ || identifier.trimmed().isEmpty())
        return;
    selection_ = resolver_->endpoint_for_login_identifier(identifier);
    session_secure_store_key_ = resolver_->secure_store_key_for_vertical(selection_.vertical);
}

QUrl SessionClient::api_url(const QString &path) const
{
    return service_url_for_path(selection_.api_base_url, QUrl::fromEncoded(path.toUtf8()));
}

std::optional<QNetworkRequest> SessionClient::make_request(
    const QString &path, bool accept_json, bool with_cookie) const
{
    std::optional<QNetworkRequest> request = build_session_request(
        api_url(path), with_cookie ? session_cookie_ : QString(), allow_local_http_);
    if (request && accept_json)
        request->setRawHeader("Accept", "application/json");
    return request;
}

bool SessionClient::request_target_allowed(const QUrl &url) const
{
    return vorlen::desktop::desktop_url_is_allowed(url, allow_local_http_);
}

void SessionClient::record_http(const QString &operation, const QUrl &request_url,
    const SerializedHttpResponse &response, const QUrl &diagnostic_url) const
{
    QJsonObject fields;
    fields.insert(QStringLiteral("operation"), operation);
    fields.insert(QStringLiteral("endpoint"),
        diagnostic_endpoint(diagnostic_url.isEmpty() ? request_url : diagnostic_url));
    fields.insert(QStringLiteral("status"), response.http_status);
    fields.insert(QStringLiteral("network_error"), response.network_error);
    fields.insert(QStringLiteral("elapsed_ms"), static_cast<qint64>(response.elapsed_ms));
    diagnostics_->record(
        response.network_error != 0 ? DiagnosticLevel::Warning : DiagnosticLevel::Info,
        QStringLiteral("native_http"), fields);
}

void SessionClient::wipe_code_verifier()
{
    code_verifier_.fill(QChar(u'\0'));
    code_verifier_.clear();
}

LoginChallengeResult SessionClient::create_login_challenge(
    const QString &identifier, bool for_registration)
{
    if (for_registration && resolver_)
        selection_ = resolver_->bootstrap_endpoint();
    else
        select_endpoint_for_identifier(identifier);
    login_identifier_ = identifier;
    wipe_code_verifier();
    login_challenge_id_.clear();

    QByteArray random(32, Qt::Uninitialized);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
        reinterpret_cast<quint32 *>(random.data() + 32));
    code_verifier_ = base64url(random);
    random.fill('\0');
    const QString code_challenge = base64url(crypto::sha256(code_verifier_.toLatin1()));

    LoginChallengeResult result;
    if (code_challenge.isEmpty()) {
        wipe_code_verifier();
        result.error = QStringLiteral("Could not create the login challenge.");
        return result;
    }

    const QString path = QStringLiteral("/api/v1/native-login-challenges");
    std::optional<QNetworkRequest> request = make_request(path, true, false);
    QJsonObject payload;
    payload.insert(QStringLiteral("code_challenge"), code_challenge);
    payload.insert(QStringLiteral("code_challenge_method"), QStringLiteral("S256"));
    payload.insert(QStringLiteral("purpose"),
        for_registration ? QStringLiteral("registration") : QStringLiteral("login"));
    SerializedHttpResponse response = refused_response();
    if (request) {
        request->setHeader(
            QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        response = http_client_.post(*request,
            QJsonDocument(payload).toJson(QJsonDocument::Compact), request_timeout_ms_,
            kNoBodyCap);
    }
    record_http(QStringLiteral("create_login_challenge"), api_url(path), response);

    result.http_status = response.http_status;
    result.body = body_object(response.body);
    result.login_challenge_id = json_string(result.body, "login_challenge_id");
    if (result.login_challenge_id.isEmpty())
        result.login_challenge_id = json_string(result.body, "challenge_id");
    QString url_text = json_string(result.body, "verification_url");
    if (url_text.isEmpty())
        url_text = json_string(result.body, "challenge_url");
    result.challenge_url = selection_.api_base_url.resolved(QUrl(url_text, QUrl::TolerantMode));
    result.status = parse_challenge_status(json_string(result.body, "status"));
    result.expires_at = json_int64_or_zero(result.body, "expires_at");
    if (result.status == LoginChallengeStatus::Unknown
        && result.body.value(QLatin1String("verified")) == QJsonValue(true))
        result.status = LoginChallengeStatus::Verified;

    if (is_2xx(result.http_status)) {
        result.ok
            = !result.login_challenge_id.isEmpty() && request_target_allowed(result.challenge_url);
        if (result.ok && for_registration)
            result.ok = registration_challenge_url_ok(
                result.challenge_url, selection_.api_base_url, result.login_challenge_id);
    }
    result.error = result.ok
        ? QString()
        : safe_error_from_body(result.body, QStringLiteral("Challenge failed"));
    if (result.ok)
        login_challenge_id_ = result.login_challenge_id;
    else
        wipe_code_verifier();
    return result;
}

LoginChallengeStatusResult SessionClient::login_challenge_status(const QString &challenge_id)
{
    LoginChallengeStatusResult result;
    const QString id = challenge_id.trimmed();
    if (id.isEmpty()) {
        result.status = LoginChallengeStatus::Failed;
        result.error = QStringLiteral("Missing challenge id");
        return result;
    }
    const QString path = QStringLiteral("/api/v1/native-login-challenges/%1/status")
                             .arg(QString::fromLatin1(percent_encode_unreserved(id)));
    const std::optional<QNetworkRequest> request = make_request(path, true, true);
    const SerializedHttpResponse response = request
        ? http_client_.get(*request, request_timeout_ms_, kNoBodyCap)
        : refused_response();
    QUrl redacted = api_url(path);
    redacted.setPath(QStringLiteral("/api/v1/native-login-challenges/redacted/status"));
    record_http(QStringLiteral("login_challenge_status"), api_url(path), response, redacted);

    result.http_status = response.http_status;
    result.body = body_object(response.body);
    result.status = parse_challenge_status(json_string(result.body, "status"));
    result.expires_at = json_int64_or_zero(result.body, "expires_at");
    if (response.network_error != 0 && result.http_status == 0) {
        result.status = LoginChallengeStatus::NetworkError;
        result.error = response.error_message;
    } else if (result.http_status >= 500) {
        result.status = LoginChallengeStatus::ServerError;
        result.error = safe_error_from_body(result.body, QStringLiteral("Server error"));
    } else {
        result.error = safe_error_from_body(result.body, QString());
    }
    result.ok = is_2xx(result.http_status) && result.status != LoginChallengeStatus::Unknown
        && result.status != LoginChallengeStatus::NetworkError
        && result.status != LoginChallengeStatus::ServerError;
    return result;
}

LoginResult SessionClient::register_account(const LoginRequest &request)
{
    login_identifier_ = request.username;
    remember_me_ = request.remember_me;
    email_verification_pending_ = false;
    prior_secure_store_key_ = session_secure_store_key_;
    const QByteArray form = encode_form_fields({
        { QStringLiteral("username"), request.username },
        { QStringLiteral("email"), request.email },
        { QStringLiteral("password"), request.password },
        { QStringLiteral("remember_me"),
            request.remember_me ? QStringLiteral("true") : QStringLiteral("false") },
        { QStringLiteral("login_challenge_id"), request.login_challenge_id },
        { QStringLiteral("code_verifier"), code_verifier_ },
    });
    return post_login_form(QStringLiteral("/api/v1/native-register"), form);
}

LoginResult SessionClient::post_login_form(const QString &path, const QByteArray &form_body)
{
    std::optional<QNetworkRequest> request = make_request(path, true, true);
    SerializedHttpResponse response = refused_response();
    if (request) {
        request->setHeader(QNetworkRequest::ContentTypeHeader,
            QByteArrayLiteral("application/x-www-form-urlencoded"));
        response = http_client_.post(*request, form_body, request_timeout_ms_, kNoBodyCap);
    }
    record_http(QStringLiteral("login"), api_url(path), response);

    LoginResult result = parse_login_reply(response);
    if (resolver_ && result.status == LoginStatus::WrongVertical)
        resolver_->remember_account_routing_from_json(login_identifier_, result.body);
    switch (result.status) {
    case LoginStatus::Success:
        finalize_successful_login(result);
        break;
    case LoginStatus::MfaRequired:
    case LoginStatus::WrongVertical:
        break;
    case LoginStatus::EmailVerificationRequired:
        email_verification_pending_ = !session_cookie_.isEmpty();
        wipe_code_verifier();
        login_challenge_id_.clear();
        break;
    default:
        wipe_code_verifier();
        login_challenge_id_.clear();
        break;
    }
    return result;
}

LoginResult SessionClient::parse_login_reply(const SerializedHttpResponse &response)
{
    LoginResult result;
    result.http_status = response.http_status;
    bool was_object = false;
    result.body = body_object(response.body, &was_object);
    result.metadata = session_metadata_from_body(result.body);
    result.error = safe_error_from_body(result.body, QString());
    result.home_vertical = json_string(result.body, "home_vertical");
    result.home_app_host = json_string(result.body, "home_app_host");
    result.home_vertical_display_name = json_string(result.body, "home_vertical_display_name");
    result.current_vertical = json_string(result.body, "current_vertical");
    result.global_account_guid = json_string(result.body, "global_account_guid").trimmed();
    result.email = json_string(result.body, "email").trimmed();

    if (response.network_error != 0 && result.http_status == 0) {
        result.status = LoginStatus::NetworkError;
        result.error = response.error_message;
        return result;
    }
    if (result.body.value(QLatin1String("mfa_required")) == QJsonValue(true)) {
        result.status = LoginStatus::MfaRequired;
        result.challenge_id = json_string(result.body, "challenge_id");
        for (const QJsonValue &method : result.body.value(QLatin1String("methods")).toArray()) {
            if (method.isString() && !method.toString().isEmpty())
                result.methods.append(method.toString());
        }
        return result;
    }
    const QString code = json_string(result.body, "error").trimmed();
    if (result.body.value(QLatin1String("verification_required")) == QJsonValue(true)
        || result.body.value(QLatin1String("email_verification_required")) == QJsonValue(true)
        || code == QLatin1String("email_verification_required")) {
        result.session_cookie = session_cookie_from_set_cookie_headers(response.headers);
        if (!result.session_cookie.isEmpty())
            session_cookie_ = result.session_cookie;
        result.status = LoginStatus::EmailVerificationRequired;
        return result;
    }
    result.session_cookie = session_cookie_from_set_cookie_headers(response.headers);
    if (is_2xx(result.http_status)) {
        const bool valid
            = was_object && !result.global_account_guid.isEmpty() && result.metadata.present;
        if (result.session_cookie.isEmpty() || !valid) {
            result.status = LoginStatus::InvalidRequest;
            result.error = QStringLiteral("The sign-in response was invalid");
        } else {
            session_cookie_ = result.session_cookie;
            result.status = LoginStatus::Success;
        }
        return result;
    }
    if (code == QLatin1String("desktop_login_challenge_required")
        || code == QLatin1String("native_login_challenge_required")) {
        result.status = LoginStatus::HumanVerificationRequired;
    } else if (code == QLatin1String("wrong_vertical")) {
        result.status = LoginStatus::WrongVertical;
        result.redirect_url = json_string(result.body, "redirect_url");
    } else if (result.http_status == 401) {
        result.status = LoginStatus::Unauthorized;
    } else if (result.http_status >= 400 && result.http_status <= 499) {
        result.status = LoginStatus::InvalidRequest;
    } else if (result.http_status >= 500) {
        result.status = LoginStatus::ServerError;
    }
    return result;
}

void SessionClient::cancel_login()
{
    login_identifier_.clear();
    wipe_code_verifier();
    login_challenge_id_.clear();
    remember_me_ = false;
    email_verification_pending_ = false;
    prior_secure_store_key_.clear();
}

SessionValidationResult SessionClient::validate_session()
{
    SessionValidationResult result;
    if (session_cookie_.isEmpty()) {
        result.error = QStringLiteral("No session cookie");
        return result;
    }
    const QString path = QStringLiteral("/api/v1/native-session");
    const std::optional<QNetworkRequest> request = make_request(path, true, true);
    const SerializedHttpResponse response = request
        ? http_client_.get(*request, request_timeout_ms_, kNoBodyCap)
        : refused_response();
    record_http(QStringLiteral("validate_session"), api_url(path), response);

    result.http_status = response.http_status;
    bool was_object = false;
    result.body = body_object(response.body, &was_object);
    result.metadata = session_metadata_from_body(result.body);
    const QString guid = json_string(result.body, "global_account_guid").trimmed();

    bool account_ok = true;
    if (!email_verification_pending_ && resolver_) {
        const auto route = resolver_->active_session_route();
        if (route && !route->global_account_guid.isEmpty())
            account_ok = guid == route->global_account_guid;
    }
    result.ok = is_2xx(result.http_status) && was_object && !guid.isEmpty()
        && result.metadata.present && account_ok;

    bool rotated = false;
    const QString fresh = session_cookie_from_set_cookie_headers(response.headers);
    if (!fresh.isEmpty() && fresh != session_cookie_) {
        if (email_verification_pending_) {
            session_cookie_ = fresh;
            persisted_ = false;
        } else {
            adopt_session_cookie(fresh, remembered_, nullptr);
        }
        rotated = true;
    }

    if (result.ok) {
        if (!rotated && !email_verification_pending_ && remembered_ && !persisted_)
            persist_session(nullptr);
        if (!email_verification_pending_ && !remembered_ && !route_persisted_)
            persist_active_session_route(false, nullptr);
        if (email_verification_pending_) {
            LoginResult login;
            login.status = LoginStatus::Success;
            login.http_status = result.http_status;
            login.session_cookie = session_cookie_;
            login.metadata = result.metadata;
            login.body = result.body;
            login.home_vertical = json_string(result.body, "home_vertical").trimmed();
            login.home_app_host = json_string(result.body, "home_app_host").trimmed();
            login.home_vertical_display_name
                = json_string(result.body, "home_vertical_display_name").trimmed();
            login.current_vertical = json_string(result.body, "current_vertical").trimmed();
            login.global_account_guid = guid;
            login.email = json_string(result.body, "email").trimmed();
            finalize_successful_login(login);
            result.login_completed = true;
        }
        return result;
    }

    const QString reason = safe_error_from_body(result.body, QString()).trimmed().toLower();
    const bool expired_reason = reason == QLatin1String("auth_expired")
        || reason == QLatin1String("login_required") || reason == QLatin1String("session_expired")
        || reason == QLatin1String("sign_in_required");
    if (result.http_status == 401 || (result.http_status == 403 && expired_reason)) {
        result.sign_in_required = true;
        result.error = QStringLiteral("Sign in required");
    } else {
        QString fallback;
        if (is_2xx(result.http_status))
            fallback = QStringLiteral("The session validation response was invalid");
        else if (response.network_error != 0)
            fallback = response.error_message;
        else
            fallback = QStringLiteral("Session validation failed");
        result.error = safe_error_from_body(result.body, fallback);
    }
    return result;
}

bool SessionClient::adopt_session_cookie(const QString &cookie, bool remembered, QString *error)
{
    const QString trimmed = cookie.trimmed();
    if (trimmed.isEmpty()) {
        if (error)
            *error = QStringLiteral("Session cookie is empty");
        return false;
    }
    session_cookie_ = trimmed;
    remembered_ = remembered;
    persisted_ = false;
    if (remembered_)
        return persist_session(error);
    clear_session_error(error);
    return true;
}

bool SessionClient::persist_session(QString *error)
{
    persisted_ = false;
    if (!remembered_ || session_cookie_.isEmpty()) {
        if (error)
            *error = QStringLiteral("Session is not eligible for persistence");
        return false;
    }
    if (!secure_store_) {
        if (error)
            *error = QStringLiteral("No secure store configured");
        return false;
    }
    if (session_secure_store_key_.isEmpty())
        session_secure_store_key_ = resolver_
            ? resolver_->secure_store_key_for_vertical(selection_.vertical)
            : kBootstrapKey;
    QString store_error;
    if (!secure_store_->write_text(session_secure_store_key_, session_cookie_, &store_error)) {
        if (error)
            *error = store_error;
        return false;
    }
    if (resolver_ && !route_persisted_) {
        QString route_error;
        if (!persist_active_session_route(true, &route_error)) {
            QString remove_error;
            const bool removed = secure_store_->remove(session_secure_store_key_, &remove_error);
            if (!removed)
                append_unique(obsolete_secure_store_keys_, session_secure_store_key_);
            QString text = route_error.isEmpty()
                ? QStringLiteral("Session routing could not be persisted")
                : route_error;
            if (!removed && !remove_error.isEmpty())
                text += QStringLiteral("; secure-store rollback failed: %1").arg(remove_error);
            if (error)
                *error = text;
            return false;
        }
    }
    obsolete_secure_store_keys_.removeAll(session_secure_store_key_);
    persisted_ = true;
    retry_obsolete_secure_store_deletions();
    clear_session_error(error);
    return true;
}

bool SessionClient::persist_active_session_route(bool remembered, QString *error)
{
    if (!resolver_) {
        route_persisted_ = true;
        clear_session_error(error);
        return true;
    }
    if (routing_body_.isEmpty()) {
        if (error)
            *error = QStringLiteral("Session routing metadata is unavailable");
        route_persisted_ = false;
        return false;
    }
    route_persisted_ = resolver_->remember_active_session_from_json(routing_body_, selection_,
        session_secure_store_key_, remembered, session_expires_at_, error);
    if (route_persisted_) {
        routing_body_ = QJsonObject();
        session_expires_at_ = 0;
    }
    return route_persisted_;
}

void SessionClient::retire_keys(const QStringList &keys)
{
    for (const QString &key : keys)
        obsolete_secure_store_keys_.append(key);
    QStringList cleaned;
    for (const QString &key : std::as_const(obsolete_secure_store_keys_)) {
        if (!key.isEmpty() && key != session_secure_store_key_)
            append_unique(cleaned, key);
    }
    obsolete_secure_store_keys_ = cleaned;
}

void SessionClient::finalize_successful_login(LoginResult &result)
{
    if (result.status != LoginStatus::Success)
        return;
    const QString home = result.home_vertical.trimmed().toLower();
    QString current = result.current_vertical.trimmed().toLower();
    if (current.isEmpty())
        current = home;
    QString base_key;
    if (resolver_) {
        resolver_->remember_account_routing_from_json(login_identifier_, result.body);
        const EndpointSelection found = resolver_->endpoint_for_vertical(current);
        if (found.routed)
            selection_ = found;
        else if (!current.isEmpty())
            selection_.vertical = current;
        base_key = resolver_->secure_store_key_for_vertical(home.isEmpty() ? current : home);
        session_secure_store_key_ = generation_specific_session_key(base_key);
        routing_body_ = result.body;
        session_expires_at_ = result.metadata.expires_at;
        route_persisted_ = false;
    } else {
        base_key = kBootstrapKey;
        session_secure_store_key_ = generation_specific_session_key(base_key);
        routing_body_ = QJsonObject();
        session_expires_at_ = 0;
        route_persisted_ = true;
    }
    remembered_ = remember_me_;
    persisted_ = false;
    if (resolver_)
        resolver_->publish_active_session_from_json(
            routing_body_, selection_, session_secure_store_key_, remembered_, session_expires_at_);
    retire_keys({ prior_secure_store_key_, base_key, kBootstrapKey });
    if (remember_me_) {
        persist_session(nullptr);
    } else {
        if (resolver_)
            persist_active_session_route(false, nullptr);
        remove_non_remembered_session_values(base_key);
    }
    prior_secure_store_key_.clear();
    wipe_code_verifier();
    login_challenge_id_.clear();
    login_identifier_.clear();
    remember_me_ = false;
    email_verification_pending_ = false;
}

void SessionClient::remove_non_remembered_session_values(const QString &base_key)
{
    remembered_ = false;
    persisted_ = false;
    for (const QString &key :
        { session_secure_store_key_, prior_secure_store_key_, base_key, kBootstrapKey }) {
        if (!key.isEmpty())
            append_unique(obsolete_secure_store_keys_, key);
    }
    retry_obsolete_secure_store_deletions();
}

void SessionClient::retry_obsolete_secure_store_deletions()
{
    if (!secure_store_)
        return;
    QStringList failed;
    for (const QString &key : std::as_const(obsolete_secure_store_keys_)) {
        if (!secure_store_->remove(key, nullptr))
            append_unique(failed, key);
    }
    obsolete_secure_store_keys_ = failed;
}

bool SessionClient::logout(QString *error)
{
    bool server_ok = true;
    int status = 0;
    if (!session_cookie_.isEmpty()) {
        const QString path = QStringLiteral("/api/v1/logout");
        std::optional<QNetworkRequest> request = make_request(path, false, true);
        SerializedHttpResponse response = refused_response();
        if (request) {
            request->setHeader(QNetworkRequest::ContentTypeHeader,
                QByteArrayLiteral("application/x-www-form-urlencoded"));
            response = http_client_.post(*request, QByteArray(), request_timeout_ms_, kNoBodyCap);
        }
        record_http(QStringLiteral("logout"), api_url(path), response);
        status = response.http_status;
        server_ok = is_2xx(status) || status == 401;
    }
    const bool removed = remove_persisted_session(error);
    QString clear_error_text;
    const bool cleared = resolver_ ? resolver_->clear_active_session(&clear_error_text) : true;

    session_cookie_.clear();
    remembered_ = false;
    persisted_ = false;
    route_persisted_ = false;
    routing_body_ = QJsonObject();
    session_expires_at_ = 0;
    cancel_login();

    if (error && error->isEmpty() && !cleared)
        *error = clear_error_text;
    if (error && error->isEmpty() && !server_ok) {
        *error = status <= 0
            ? QStringLiteral("You have been signed out locally. The server could not be reached")
            : QStringLiteral("You have been signed out locally. The server returned HTTP %1")
                  .arg(status);
    }
    return server_ok && removed && cleared;
}

bool SessionClient::remove_persisted_session(QString *error)
{
    if (!secure_store_) {
        if (error)
            *error = QStringLiteral("No secure store configured");
        return false;
    }
    QString key = session_secure_store_key_;
    if (key.isEmpty()) {
        key = resolver_ ? resolver_->secure_store_key_for_vertical(selection_.vertical)
                        : kBootstrapKey;
        if (key.isEmpty())
            key = kBootstrapKey;
    }
    const bool ok = secure_store_->remove(key, error);
    if (ok) {
        obsolete_secure_store_keys_.removeAll(key);
        remembered_ = false;
        persisted_ = false;
    } else {
        append_unique(obsolete_secure_store_keys_, key);
    }
    return ok;
}

} // namespace vorlen::native
