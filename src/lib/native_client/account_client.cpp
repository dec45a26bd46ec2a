/*
 * Turns a named account operation into one HTTP request and the answer into an AccountResult.
 * execute checks a settings save and sends "settings" to load_settings, which combines two reads;
 * every path that sends something goes through request, which finds the route, chooses GET or POST
 * and gives failures a code and a message. The session cookie in config_ is shared between calls:
 * a response may replace it, and the next request sends the new one. Failures decided locally
 * leave http_status at 0.
 */
#include "native_client/account_client.h"

#include "core/desktop_url_rule.h"
#include "native_client/form_encoding.h"
#include "native_client/json_int64.h"
#include "native_client/session_cookie.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QStringList>

#include <chrono>

namespace vorlen::native {

namespace {

// 2 * 1024 * 1024 bytes, passed as the body limit to both get and post.
constexpr std::int64_t kBodyCap = 2097152;

// None also selects the method: such a route is sent as a GET and its parameters are dropped,
// while Json and Form are sent as a POST.
enum class Encoding { None, Json, Form };

struct Route
{
    const char *operation;
    const char *path;
    Encoding encoding;
};

constexpr Route kRoutes[] = {
    { "settings.values", "/api/v1/get-user-account-settings", Encoding::None },
    { "settings.entitlements", "/api/v1/get-user-entitlements", Encoding::None },
    { "settings.save", "/api/v1/save-user-account-settings", Encoding::Json },
    { "profile", "/api/v1/account/profile", Encoding::None },
    { "username", "/api/v1/update-username", Encoding::Form },
    { "email", "/api/v1/update-email", Encoding::Form },
    { "password", "/api/v1/update-password", Encoding::Form },
    { "verification.resend", "/api/v1/resend-verification-email", Encoding::Json },
    { "mfa.status", "/api/v1/mfa/status", Encoding::None },
    { "mfa.enroll", "/api/v1/mfa/totp/enroll/start", Encoding::Json },
    { "mfa.confirm", "/api/v1/mfa/totp/enroll/confirm", Encoding::Json },
    { "mfa.recovery", "/api/v1/mfa/recovery-codes/regenerate", Encoding::Json },
    { "mfa.disable", "/api/v1/mfa/disable", Encoding::Json },
    { "sessions", "/api/v1/account/sessions", Encoding::None },
    { "sessions.revoke", "/api/v1/account/sessions/revoke", Encoding::Json },
    { "deletion.status", "/api/v1/account-deletion/status?native_flow=true", Encoding::None },
    { "deletion.request", "/api/v1/account-deletion/request", Encoding::Json },
    { "deletion.confirm", "/api/v1/account-deletion/confirm", Encoding::Json },
    { "policy", "/api/v1/native-account-policy", Encoding::None },
};

// The result points into the static table, so it stays valid and must not be freed; nullptr means
// the name is unknown.
const Route *find_route(const QString &operation)
{
    for (const Route &route : kRoutes) {
        if (operation == QLatin1String(route.operation))
            return &route;
    }
    return nullptr;
}

// A base URL that carries a user name or password is refused, as is any scheme other than http and
// https. Whether plain http is acceptable for this host is left to desktop_url_is_allowed.
bool base_url_usable(const QUrl &url, bool allow_local_http)
{
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return false;
    return desktop::desktop_url_is_allowed(url, allow_local_http);
}

// Gives the text of one form value: true becomes "true", null becomes an empty string, and arrays
// and objects become compact JSON.
QString form_text(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        const std::optional<std::int64_t> whole = json_int64(value);
        // The comparison keeps fractions from being printed as integers: 5.0 gives "5", but 1.5
        // equals no integer and goes on to the line below. Seventeen significant digits are enough
        // to read the same double back.
        if (whole && number == static_cast<double>(*whole))
            return QString::number(*whole);
        return QString::number(number, 'g', 17);
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return {};
    default:
        return QString::fromUtf8(value.isArray()
                ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
}

AccountResult local_failure(const QString &code, const QString &message)
{
    AccountResult result;
    result.error_code = code;
    result.error_message = message;
    return result;
}

} // namespace

// Serves as the list of keys a save may contain and as the list of keys a loaded answer must
// contain, so a key added here becomes mandatory in the server's answer too.
const QStringList &account_settings_keys()
{
    static const QStringList keys = { QStringLiteral("client_side_encryption_enabled"),
        QStringLiteral("resumable_transfers_enabled"),
        QStringLiteral("detailed_transfer_tracking_enabled"),
        QStringLiteral("store_file_names_enabled") };
    return keys;
}

AccountClient::AccountClient(AccountClientConfig config)
    : config_(std::move(config))
{
}

// Only differences between two readings have a meaning. The steady clock does not jump when the
// system time is changed, so an elapsed time stays correct.
std::int64_t AccountClient::now_ms() const
{
    if (config_.clock_ms)
        return config_.clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AccountResult AccountClient::request(
    const QString &operation, const QJsonObject &parameters, std::int32_t timeout_ms)
{
    const Route *route = find_route(operation);
    // Route and base URL are checked before the cookie, so an unknown operation is reported as
    // such even when signed out.
    if (!route || !base_url_usable(config_.api_base_url, config_.allow_local_http))
        return local_failure(QStringLiteral("invalid_account_operation"),
            QStringLiteral("Account operation is unavailable."));
    // The policy is the one operation that can be requested without a session.
    if (operation != QLatin1String("policy") && config_.session_cookie.isEmpty())
        return local_failure(
            QStringLiteral("signed_out"), QStringLiteral("Sign in to manage your account."));

    std::optional<QNetworkRequest> built
        = build_session_request(config_.api_base_url.resolved(QUrl(QString::fromLatin1(route->path))),
            config_.session_cookie, config_.allow_local_http);
    if (!built)
        return local_failure(QStringLiteral("invalid_account_operation"),
            QStringLiteral("Account operation is unavailable."));
    QNetworkRequest &http_request = *built;
    http_request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    http_request.setRawHeader("Accept", "application/json");

    SerializedHttpResponse response;
    if (route->encoding == Encoding::None) {
        response = http_client_.get(http_request, timeout_ms, kBodyCap);
    } else {
        // Works on a copy, and insert replaces an existing key, so the values set below win over
        // the same keys supplied by the caller.
        QJsonObject body = parameters;
        if (operation == QLatin1String("verification.resend") || operation == QLatin1String("email"))
            body.insert(QStringLiteral("return_to"), QStringLiteral("/mobile/auth/complete"));
        if (operation == QLatin1String("deletion.request")
            || operation == QLatin1String("deletion.confirm"))
            body.insert(QStringLiteral("native_flow"), true);
        QByteArray bytes;
        if (route->encoding == Encoding::Form) {
            QList<std::pair<QString, QString>> pairs;
            // QJsonObject iterates in key order, so an email change with a password is sent as
            // current_password, email, return_to.
            for (auto it = body.constBegin(); it != body.constEnd(); ++it)
                pairs.append({ it.key(), form_text(it.value()) });
            bytes = encode_form_fields(pairs);
            http_request.setHeader(
                QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        } else {
            bytes = QJsonDocument(body).toJson(QJsonDocument::Compact);
            http_request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        }
        response = http_client_.post(http_request, bytes, timeout_ms, kBodyCap);
    }

    // Runs before the status is examined, so a cookie that comes with an error response is adopted
    // too. The member is updated in place, which lets the second read of load_settings use a
    // cookie rotated by the first.
    adopt_session_cookie_from_set_cookie_headers(
        response.headers, &config_.session_cookie, config_.on_session_cookie_rotated);

    AccountResult result;
    result.http_status = response.http_status;
    const QJsonDocument document = QJsonDocument::fromJson(response.body);
    // A body that is not a JSON object leaves data empty but does not by itself make the request
    // fail; callers check the fields they need.
    if (document.isObject())
        result.data = document.object();
    // Both conditions are needed: a 200 status with a nonzero network_error still counts as a
    // failure.
    result.ok = response.http_status >= 200 && response.http_status <= 299
        && response.network_error == 0;
    if (result.ok)
        return result;

    const QJsonValue error = result.data.value(QStringLiteral("error"));
    // The server's own code is kept if it is a string. http_status and data also stay filled in on
    // failure, so a caller can look further than the message.
    result.error_code = error.isString() ? error.toString() : QStringLiteral("account_request_failed");
    const bool save = operation == QLatin1String("settings.save");
    // The order decides the text: a save refused for its entitlement gets the plan message
    // whatever its status, and 409 has a special meaning only for a save.
    if (save && result.error_code == QLatin1String("transfer_history_entitlement_required"))
        result.error_message = QStringLiteral("This setting requires Brenmoor or Caldrith.");
    else if (save && result.http_status == 409)
        result.error_message = QStringLiteral(
            "Account settings cannot be changed while your account is moving regions.");
    else if (result.http_status == 401)
        result.error_message = QStringLiteral("Your credentials were not accepted.");
    else if (result.http_status == 429)
        result.error_message = QStringLiteral("Please wait before trying again.");
    else
        result.error_message
            = QStringLiteral("The account request could not be completed. Try again.");
    return result;
}

AccountResult AccountClient::execute(const QString &operation, const QJsonObject &parameters)
{
    if (operation == QLatin1String("settings.save")) {
        if (parameters.isEmpty())
            return local_failure(QString(), QStringLiteral("Choose a setting to change."));
        // Unknown keys and non-boolean values are stopped before anything is sent:
        // {"store_file_names_enabled": 1} is refused because 1 is a number. These checks live
        // here, so a direct call of request does not get them.
        for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
            if (!account_settings_keys().contains(it.key()) || !it.value().isBool())
                return local_failure(QString(), QStringLiteral("The settings change is invalid."));
        }
        return request(operation, parameters, config_.timeout_ms);
    }
    if (operation == QLatin1String("settings"))
        return load_settings();
    return request(operation, parameters, config_.timeout_ms);
}

// Both reads share one time budget. With a timeout of 15000 ms and a first read of 4000 ms, the
// second gets 11000 ms.
AccountResult AccountClient::load_settings()
{
    const std::int64_t started = now_ms();
    AccountResult values = request(QStringLiteral("settings.values"), {}, config_.timeout_ms);
    if (!values.ok)
        return values;
    const std::int64_t elapsed = now_ms() - started;
    // Equality counts as timed out, so the remaining time passed on below is at least 1 ms.
    if (elapsed >= config_.timeout_ms)
        return local_failure(
            QString(), QStringLiteral("Loading account settings timed out. Try again."));
    AccountResult entitlements = request(QStringLiteral("settings.entitlements"), {},
        static_cast<std::int32_t>(config_.timeout_ms - elapsed));
    if (!entitlements.ok)
        return entitlements;
    // A missing key yields an undefined value, which is not a boolean, so an incomplete answer
    // fails here as well.
    for (const QString &key : account_settings_keys()) {
        if (!values.data.value(key).isBool())
            return local_failure(QString(),
                QStringLiteral("The server returned invalid account settings. Try again."));
    }
    const QJsonValue plan = entitlements.data.value(QStringLiteral("plan"));
    if (!plan.isString() || plan.toString().isEmpty())
        return local_failure(
            QString(), QStringLiteral("Account eligibility could not be loaded. Try again."));
    // Any other plan name is a valid answer that merely leaves the history unavailable.
    const bool history = plan.toString() == QLatin1String("Brenmoor")
        || plan.toString() == QLatin1String("Caldrith");
    // The old data is read into the new object before the assignment replaces it.
    // AccountModel::apply expects exactly these two fields, and ok and http_status remain those of
    // the first read.
    values.data = QJsonObject { { QStringLiteral("settings"), values.data },
        { QStringLiteral("transfer_history_available"), history } };
    return values;
}

} // namespace vorlen::native
