#include "desktop_client/relay/relay_http_client.h"

#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_links.h"
#include "native_client/form_encoding.h"
#include "native_client/http_failure.h"
#include "native_client/session_cookie.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <cmath>
#include <limits>
#include <optional>

namespace vorlen::desktop::relay {

namespace {

// Marks the anonymous look-ups, whose replies must not hand us a session cookie.
constexpr auto kAnonymousAttribute
    = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 31);

const QString kInvalidSingleLink = QStringLiteral("invalid_relay_single_link");

// Sealed single-link descriptors: the smallest and largest the link format produces.
constexpr qsizetype kDescriptorMinBytes = 41;
constexpr qsizetype kDescriptorMaxBytes = 16424;
constexpr double kMaxSafeInteger = 9007199254740991.0; // 2^53 - 1

QString text_of(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// A JSON number with an integral value that fits 64 bits, else 0.
qint64 integral_int64(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // 2^63 as a double is the first value past the range.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0
        || number >= 9223372036854775808.0)
        return 0;
    return static_cast<qint64>(number);
}

bool is_2xx(int status)
{
    return status >= 200 && status <= 299;
}

// The decoded bytes when the value is a string in the one canonical base64url spelling of
// `min`..`max` bytes.
std::optional<QByteArray> canonical_base64url(const QJsonValue &value, qsizetype min, qsizetype max)
{
    if (!value.isString() || max < min)
        return std::nullopt;
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > (max + 2) / 3 * 4)
        return std::nullopt;
    const QByteArray bytes = relay_base64url_decode_strict(text);
    if (bytes.size() < min || bytes.size() > max || relay_base64url_encode(bytes) != text)
        return std::nullopt;
    return bytes;
}

bool canonical_uuid_text(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// A JSON number that is an integer from 1 to 2^53 - 1; 0 stands for absent.
qint64 positive_safe_integer(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number <= 0
        || number > kMaxSafeInteger)
        return 0;
    return static_cast<qint64>(number);
}

// The hash the service files a single link under, or empty when the locator is unusable.
QString single_link_hash(const QString &locator)
{
    return locator == locator.trimmed() ? relay_single_link_locator_hash(locator) : QString();
}

} // namespace

RelayHttpClient::Exchange::~Exchange()
{
    if (reply)
        reply->deleteLater();
}

RelayHttpClient::RelayHttpClient(
    RelayClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , network_(manager ? manager : &owned_network_)
{
    connect(network_, &QNetworkAccessManager::finished, this,
        [this](QNetworkReply *reply) { adopt_cookie(reply); });
}

RelayHttpClient::~RelayHttpClient() = default;

void RelayHttpClient::adopt_cookie(QNetworkReply *reply)
{
    if (reply->request().attribute(kAnonymousAttribute).toBool())
        return;
    native::adopt_session_cookie_from_set_cookie_headers(
        reply->rawHeaderPairs(), &config_.session_cookie, config_.on_session_cookie_rotated);
}

void RelayHttpClient::send(Exchange &exchange, const QByteArray &verb, const QString &path,
    Body kind, const QByteArray &payload, bool anonymous, bool *timed_out)
{
    const QUrl url = config_.relay_http_base_url.resolved(QUrl(path));
    // The shared builder keeps the cookie jar out and every redirect unfollowed, so the cookie
    // reaches only this origin; the anonymous look-ups carry no cookie at all.
    std::optional<QNetworkRequest> request = native::build_session_request(
        url, anonymous ? QString() : config_.session_cookie, config_.allow_local_http);
    if (!request)
        return;
    exchange.sent = true;
    request->setRawHeader("Accept", "application/json");
    if (anonymous)
        request->setAttribute(kAnonymousAttribute, true);
    if (kind == Body::form)
        request->setHeader(
            QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    else if (kind == Body::json)
        request->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply *reply = kind == Body::none
        ? network_->sendCustomRequest(*request, verb)
        : network_->sendCustomRequest(*request, verb, payload);
    exchange.reply = reply;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    limit.start(static_cast<int>(std::min<quint32>(
        config_.http_timeout_ms, static_cast<quint32>(std::numeric_limits<int>::max()))));
    if (!reply->isFinished())
        loop.exec(QEventLoop::AllEvents);
    if (!reply->isFinished()) {
        if (timed_out)
            *timed_out = true;
        reply->abort();
        exchange.body.clear();
        exchange.http_status = 0;
        return;
    }
    exchange.body = reply->readAll();
    exchange.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument document = QJsonDocument::fromJson(exchange.body);
    if (document.isObject())
        exchange.object = document.object();
}

void RelayHttpClient::send_form(
    Exchange &exchange, const QString &path, const QList<std::pair<QString, QString>> &pairs)
{
    send(exchange, "POST", path, Body::form, native::encode_form_fields(pairs), false);
}

void RelayHttpClient::send_json(
    Exchange &exchange, const QByteArray &verb, const QString &path, const QJsonObject &object)
{
    send(exchange, verb, path, Body::json, QJsonDocument(object).toJson(QJsonDocument::Compact),
        false);
}

RelayErrorCategory RelayHttpClient::classify(const Exchange &exchange, QString &error)
{
    const native::HttpFailure failure = native::classify_http_failure(
        exchange.reply, exchange.body, QStringLiteral("Zazuv request failed."));
    if (error.trimmed().isEmpty())
        error = failure.error_code;
    const RelayErrorCategory mapped = error.trimmed().isEmpty()
        ? RelayErrorCategory::none
        : relay_error_category_from_server_code(error);
    using C = RelayErrorCategory;
    if (failure.kind == native::HttpFailureKind::CloudflareChallenge)
        return C::cloudflare_challenge;
    if (mapped == C::quota_exceeded)
        return C::quota_exceeded;
    if (failure.kind == native::HttpFailureKind::RateLimited)
        return C::rate_limited;
    if (mapped != C::none && mapped != C::unknown)
        return mapped;
    if (failure.kind == native::HttpFailureKind::AuthenticationRequired)
        return C::auth_expired;
    if (exchange.http_status == 0)
        return C::network_error;
    if (exchange.http_status >= 500)
        return C::server_error;
    if (mapped == C::unknown)
        return C::unknown;
    return C::invalid_transition;
}

template <typename Result>
void RelayHttpClient::fail(Result &result, const Exchange &exchange, const QString &refused_error) const
{
    result.ok = false;
    if (!exchange.sent) {
        result.http_status = 0;
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = refused_error;
        return;
    }
    result.error = text_of(exchange.object, "error");
    result.error_category = classify(exchange, result.error);
}

RelayConnectionMetaResult RelayHttpClient::get_connection_meta()
{
    RelayConnectionMetaResult result;
    Exchange exchange;
    send(exchange, "GET", QStringLiteral("/api/v1/get-conx-meta"), Body::none, {}, false);
    result.http_status = exchange.http_status;
    result.ws_url = QUrl(text_of(exchange.object, "ws_host"), QUrl::TolerantMode);
    result.ok = is_2xx(exchange.http_status) && !result.ws_url.isEmpty();
    QString route = text_of(exchange.object, "lb_http_route");
    if (!route.isEmpty()) {
        if (!route.contains(QLatin1String("://")) && !route.startsWith(QLatin1Char('/')))
            route.prepend(QLatin1String("//"));
        QUrl url(route, QUrl::TolerantMode);
        if (url.isRelative())
            url = config_.relay_http_base_url.resolved(url);
        if (url.scheme().isEmpty() && !config_.relay_http_base_url.scheme().isEmpty())
            url.setScheme(config_.relay_http_base_url.scheme());
        result.http_route = url;
    }
    if (!result.ok)
        fail(result, exchange);
    return result;
}

CreateFilePassAuthorizationResult RelayHttpClient::create_dero_zaru_authorization(
    const CreateFilePassAuthorizationRequest &request)
{
    QList<std::pair<QString, QString>> pairs;
    pairs.append({ QStringLiteral("file_size"), QString::number(request.file_size) });
    if (!request.team_id.trimmed().isEmpty())
        pairs.append({ QStringLiteral("team_id"), request.team_id.trimmed() });
    pairs.append({ QStringLiteral("dero_zaru_id"), request.dero_zaru_id.trimmed() });
    pairs.append({ QStringLiteral("durable_restart_resume"), QStringLiteral("true") });
    if (!request.reservation_id.trimmed().isEmpty())
        pairs.append({ QStringLiteral("reservation_id"), request.reservation_id.trimmed() });

    CreateFilePassAuthorizationResult result;
    Exchange exchange;
    send_form(exchange, QStringLiteral("/api/v1/create-fp-auth-code"), pairs);
    result.http_status = exchange.http_status;
    result.auth_code = text_of(exchange.object, "auth_code");
    result.dero_zaru_id = text_of(exchange.object, "dero_zaru_id");
    result.ok = is_2xx(exchange.http_status) && !result.auth_code.trimmed().isEmpty()
        && !result.dero_zaru_id.trimmed().isEmpty();
    if (!result.ok)
        fail(result, exchange);
    return result;
}

ReleaseFilePassAuthorizationResult RelayHttpClient::release_dero_zaru_authorization(
    const ReleaseFilePassAuthorizationRequest &request)
{
    QList<std::pair<QString, QString>> pairs;
    for (const auto &[name, value] :
        { std::pair { QStringLiteral("auth_code"), request.auth_code },
            std::pair { QStringLiteral("reservation_id"), request.reservation_id },
            std::pair { QStringLiteral("team_id"), request.team_id } }) {
        if (!value.trimmed().isEmpty())
            pairs.append({ name, value.trimmed() });
    }
    ReleaseFilePassAuthorizationResult result;
    Exchange exchange;
    send_form(exchange, QStringLiteral("/api/v1/release-fp-auth-code"), pairs);
    result.http_status = exchange.http_status;
    result.ok = is_2xx(exchange.http_status);
    if (result.ok) {
        const QJsonValue released = exchange.object.value(QLatin1String("released"));
        result.released = released.isBool() ? released.toBool() : exchange.http_status != 202;
    } else {
        fail(result, exchange);
    }
    return result;
}

ReleaseFilePassAuthorizationResult RelayHttpClient::renew_dero_zaru_authorization(
    const ReleaseFilePassAuthorizationRequest &request)
{
    QList<std::pair<QString, QString>> pairs;
    pairs.append({ QStringLiteral("reservation_id"), request.reservation_id.trimmed() });
    pairs.append({ QStringLiteral("durable_restart_resume"), QStringLiteral("true") });
    if (!request.team_id.trimmed().isEmpty())
        pairs.append({ QStringLiteral("team_id"), request.team_id.trimmed() });
    ReleaseFilePassAuthorizationResult result;
    Exchange exchange;
    send_form(exchange, QStringLiteral("/api/v1/renew-fp-auth-code"), pairs);
    result.http_status = exchange.http_status;
    result.ok = is_2xx(exchange.http_status);
    if (!result.ok)
        fail(result, exchange);
    return result;
}

CreateRelaySessionResult RelayHttpClient::create_transfer_session(
    const CreateRelaySessionRequest &request)
{
    QJsonObject body { { QStringLiteral("file_size"), request.file_size } };
    if (!request.file_name.isEmpty())
        body.insert(QStringLiteral("file_name"), request.file_name);
    if (!request.team_id.isEmpty())
        body.insert(QStringLiteral("team_id"), request.team_id);
    if (!request.fp_auth_code.isEmpty())
        body.insert(QStringLiteral("fp_auth_code"), request.fp_auth_code);

    CreateRelaySessionResult result;
    Exchange exchange;
    send_json(exchange, "POST", QStringLiteral("/api/v1/create-transfer-session"), body);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.ok = is_2xx(exchange.http_status);
    result.transfer_id = text_of(reply, "transfer_id");
    result.relay_session_token = text_of(reply, "relay_session_token");
    result.relay_token_expires_at = integral_int64(reply.value(QLatin1String("relay_token_expires_at")));
    result.relay_vertical = text_of(reply, "relay_vertical");
    result.relay_admission_mode = text_of(reply, "relay_admission_mode");
    result.single_link_lookup = text_of(reply, "single_link_lookup");
    if (!result.ok)
        fail(result, exchange);
    return result;
}

RefreshRelaySessionResult RelayHttpClient::refresh_transfer_session(
    const RefreshRelaySessionRequest &request)
{
    QJsonObject body { { QStringLiteral("transfer_id"), request.transfer_id } };
    if (request.file_size > 0)
        body.insert(QStringLiteral("file_size"), request.file_size);

    RefreshRelaySessionResult result;
    Exchange exchange;
    send_json(exchange, "POST", QStringLiteral("/api/v1/refresh-transfer-session"), body);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.transfer_id = text_of(reply, "transfer_id");
    result.transfer_url = QUrl(text_of(reply, "transfer_url"), QUrl::TolerantMode);
    result.relay_session_token = text_of(reply, "relay_session_token");
    result.relay_token_expires_at = integral_int64(reply.value(QLatin1String("relay_token_expires_at")));
    result.relay_vertical = text_of(reply, "relay_vertical");
    result.relay_admission_mode = text_of(reply, "relay_admission_mode");
    result.ok = is_2xx(exchange.http_status) && !result.relay_session_token.isEmpty();
    if (!result.ok)
        fail(result, exchange);
    return result;
}

CancelRelaySessionResult RelayHttpClient::cancel_transfer_session(
    const CancelRelaySessionRequest &request)
{
    CancelRelaySessionResult result;
    Exchange exchange;
    send_json(exchange, "POST", QStringLiteral("/api/v1/cancel-transfer-session"),
        { { QStringLiteral("transfer_id"), request.transfer_id } });
    result.http_status = exchange.http_status;
    result.ok = is_2xx(exchange.http_status);
    if (!result.ok)
        fail(result, exchange);
    return result;
}

PutRelaySingleLinkResult RelayHttpClient::put_single_link(const PutRelaySingleLinkRequest &request)
{
    PutRelaySingleLinkResult result;
    const QString hash = single_link_hash(request.locator);
    if (hash.isEmpty() || !canonical_uuid_text(request.transfer_id)
        || !canonical_base64url(
            QJsonValue(request.encrypted_descriptor), kDescriptorMinBytes, kDescriptorMaxBytes)
        || request.expected_revision < 0) {
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = kInvalidSingleLink;
        return result;
    }
    Exchange exchange;
    send_json(exchange, "PUT", QStringLiteral("/api/v1/relay-single-links/") + hash,
        { { QStringLiteral("transfer_id"), request.transfer_id },
            { QStringLiteral("encrypted_descriptor"), request.encrypted_descriptor },
            { QStringLiteral("expected_revision"), request.expected_revision } });
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.transfer_id = text_of(reply, "transfer_id");
    result.revision = positive_safe_integer(reply.value(QLatin1String("revision")));
    result.expires_at = positive_safe_integer(reply.value(QLatin1String("expires_at")));
    result.ok = is_2xx(exchange.http_status) && result.transfer_id == request.transfer_id
        && result.revision > 0 && result.expires_at > 0;
    if (!result.ok)
        fail(result, exchange);
    return result;
}

GetRelaySingleLinkResult RelayHttpClient::get_single_link(const QString &locator)
{
    GetRelaySingleLinkResult result;
    const QString hash = single_link_hash(locator);
    if (hash.isEmpty()) {
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = kInvalidSingleLink;
        return result;
    }
    Exchange exchange;
    send(exchange, "GET", QStringLiteral("/api/v1/relay-single-links/") + hash, Body::none, {},
        true);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.transfer_id = text_of(reply, "transfer_id");
    result.encrypted_descriptor = text_of(reply, "encrypted_descriptor");
    result.revision = positive_safe_integer(reply.value(QLatin1String("revision")));
    result.expires_at = positive_safe_integer(reply.value(QLatin1String("expires_at")));
    const bool descriptor_valid = canonical_base64url(
        reply.value(QLatin1String("encrypted_descriptor")), kDescriptorMinBytes, kDescriptorMaxBytes)
                                      .has_value();
    result.ok = is_2xx(exchange.http_status) && canonical_uuid_text(result.transfer_id)
        && result.revision > 0 && result.expires_at > 0 && descriptor_valid;
    if (result.ok)
        return result;
    // A 408 is the service giving up on the wait: a network matter whatever its body says.
    if (exchange.sent && exchange.http_status == 408) {
        result.error = text_of(reply, "error");
        result.error_category = RelayErrorCategory::network_error;
        return result;
    }
    fail(result, exchange, kInvalidSingleLink);
    return result;
}

} // namespace vorlen::desktop::relay
