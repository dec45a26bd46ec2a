/*
 * Makes blocking REST calls to the relay service. A method builds its request, send() runs a local
 * event loop until the reply or the time limit, and the method then copies and checks the reply's
 * fields. A result is ok only when the status and the fields that method requires are good;
 * otherwise an error text and category are filled in, mostly by fail() and classify(). The session
 * cookie in config_ is shared by the calls: finished replies may renew it and later requests send
 * the new value. Other events are handled during a call, so a caller's own state may have changed
 * when it returns.
 */
#include "desktop_client/relay/relay_http_client.h"

#include "crypto_hash/digest.h"
#include "desktop_client/relay/relay_base64url.h"
#include "desktop_client/relay/relay_bundle_identifiers.h"
#include "desktop_client/relay/relay_links.h"
#include "native_client/form_encoding.h"
#include "native_client/http_failure.h"
#include "native_client/session_cookie.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <cmath>
#include <limits>
#include <optional>
#include <set>

namespace vorlen::desktop::relay {

namespace {

// Marks the anonymous look-ups, whose replies must not hand us a session cookie.
constexpr auto kAnonymousAttribute
    = static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 31);

const QString kInvalidSingleLink = QStringLiteral("invalid_relay_single_link");

// Sealed single-link descriptors: the smallest and largest the link format produces.
constexpr qsizetype kDescriptorMinBytes = 41;
constexpr qsizetype kDescriptorMaxBytes = 16424;
// Beyond this limit a double no longer tells neighbouring integers apart: 2^53 and 2^53 + 1 are
// read as the same number.
constexpr double kMaxSafeInteger = 9007199254740991.0; // 2^53 - 1

// A value of another type reads like a missing one: the number 5 gives an empty string, not "5".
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
    // Converting a double outside the target range is undefined behaviour, which is why the range
    // test has to come first.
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
    // Bounds the text before any decoding work. With max = 16 the limit is 18 / 3 * 4 = 24
    // characters, enough for 16 bytes with or without padding.
    if (text.isEmpty() || text.size() > (max + 2) / 3 * 4)
        return std::nullopt;
    const QByteArray bytes = relay_base64url_decode_strict(text);
    // Encoding the bytes again and comparing refuses other spellings of the same value, such as
    // one with unused bits set in its last character.
    if (bytes.size() < min || bytes.size() > max || relay_base64url_encode(bytes) != text)
        return std::nullopt;
    return bytes;
}

bool canonical_uuid_text(const QString &text)
{
    // Compiled once, on first use. Hexadecimal digits in upper case are refused, not converted.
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
    // The limit of 2^53 - 1 is well inside 64 bits, so the conversion is exact.
    return static_cast<qint64>(number);
}

// The hash the service files a single link under, or empty when the locator is unusable.
QString single_link_hash(const QString &locator)
{
    // Surrounding blanks make the locator unusable. They are not trimmed away, so the hash is made
    // from exactly the text the caller holds.
    return locator == locator.trimmed() ? relay_single_link_locator_hash(locator) : QString();
}

const QString kInvalidBundleLink = QStringLiteral("invalid_relay_bundle_link");
constexpr qsizetype kManifestMinBytes = 41;
constexpr qsizetype kManifestMaxBytes = 1048616;
// Held as qint64 because std::min needs both arguments to have one type and the values compared
// with it are 64-bit.
constexpr qint64 kMaxInt = std::numeric_limits<int>::max();

// A JSON number that is an integer from 0 to 2^53 - 1.
std::optional<qint64> safe_nonnegative(const QJsonValue &value)
{
    // An absent or unusable value stays distinct from a real 0 here, which ordinals need because
    // they may start at 0.
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < 0
        || number > kMaxSafeInteger)
        return std::nullopt;
    return static_cast<qint64>(number);
}

// Sizes in bundle replies: a string in the one decimal spelling of a number of 0 or more.
std::optional<qint64> canonical_nonnegative_i64(const QJsonValue &value)
{
    const std::optional<qint64> number = relay_bundle_i64_from_json(value);
    // The parser accepts negative numbers too, so the sign is tested here.
    return number && *number >= 0 ? number : std::nullopt;
}

bool canonical_nonempty_token(const QJsonValue &value)
{
    return value.isString() && !value.toString().isEmpty()
        && value.toString() == value.toString().trimmed();
}

std::optional<int> stream_limit(const QJsonValue &value)
{
    const std::optional<qint64> number = safe_nonnegative(value);
    // Values outside the range are refused, not clamped: 0 and 257 both make the reply invalid.
    if (!number || *number < 1 || *number > 256)
        return std::nullopt;
    return static_cast<int>(*number);
}

// A bundle's socket address, with the HTTP schemes taken as their WebSocket twins.
std::optional<QUrl> relay_bundle_transfer_route(const QJsonValue &value)
{
    if (!value.isString())
        return std::nullopt;
    // Strict mode refuses a malformed address instead of repairing it, so what is checked below is
    // what the service sent.
    QUrl url(value.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty() || !url.userInfo().isEmpty()
        || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // https becomes wss and http becomes ws, so the rewrite does not change whether the connection
    // is encrypted. Any other scheme is refused.
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        url.setScheme(QStringLiteral("wss"));
    else if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
        url.setScheme(QStringLiteral("ws"));
    else
        return std::nullopt;
    return url;
}

int capped_retry_after(const QJsonValue &value)
{
    // A missing or malformed wait counts as 0. A wait too large for the int field becomes the
    // largest int and does not wrap to a negative number.
    return static_cast<int>(std::min(safe_nonnegative(value).value_or(0), kMaxInt));
}

QString bundle_path(const QString &bundle_id, const char *action)
{
    // Percent-encoding also covers the slash, so an id such as "a/b" becomes "a%2Fb" and stays a
    // single path segment.
    return QStringLiteral("/api/v1/relay-bundles/")
        + QString::fromLatin1(QUrl::toPercentEncoding(bundle_id.trimmed()))
        + QLatin1Char('/') + QLatin1String(action);
}

QString hex_of(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

// What a bundle reply says of the bundle itself (create and refresh).
void read_bundle_head(const QJsonObject &reply, CreateRelayBundleResult &result)
{
    // The fields are copied without judging them. The callers compare ids and status afterwards,
    // so the values are meaningful only once the result is ok.
    result.bundle_id = text_of(reply, "bundle_id");
    result.parent_transfer_id = text_of(reply, "parent_transfer_id");
    result.relay_admission_mode = text_of(reply, "relay_admission_mode");
    result.relay_vertical = text_of(reply, "relay_vertical");
    result.status = text_of(reply, "status").trimmed();
    result.expires_at = safe_nonnegative(reply.value(QLatin1String("expires_at"))).value_or(0);
    result.retry_after_ms = capped_retry_after(reply.value(QLatin1String("retry_after_ms")));
}

// The milliseconds a Retry-After header asks for: whole seconds or an HTTP date.
std::optional<qint64> retry_after_header_ms(const QByteArray &raw)
{
    const QByteArray header = raw.trimmed();
    if (header.isEmpty())
        return std::nullopt;
    bool number = false;
    const qlonglong seconds = header.toLongLong(&number, 10);
    // The cap keeps the product inside a 32-bit int: 2147483 * 1000 is 2147483000, just under the
    // limit of 2147483647. A negative number falls through to the date parser and gives no value.
    if (number && seconds >= 0)
        return std::min<qint64>(seconds, 2147483) * 1000;
    QString text = QString::fromLatin1(header);
    // The time zone name is replaced by the numeric offset of the same meaning, which is the form
    // the RFC 2822 parser reads.
    if (text.endsWith(QLatin1String(" GMT")))
        text = text.chopped(4) + QLatin1String(" +0000");
    const QDateTime when = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    // Negative for a moment already past; the caller takes the larger of this and the wait from
    // the body, so it does no harm there.
    return QDateTime::currentDateTimeUtc().msecsTo(when);
}

bool transient_network_error(int code)
{
    using E = QNetworkReply::NetworkError;
    // Lists connection failures that a later attempt may get past. The error that abort() produces
    // is not among them, so a request stopped by the time limit has to be recognised by its own
    // flag.
    switch (static_cast<E>(code)) {
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TimeoutError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

} // namespace

RelayHttpClient::Exchange::~Exchange()
{
    // The reply may still have events queued or be inside its own signal, so it is destroyed from
    // the event loop. Reading it is valid only while the Exchange lives.
    if (reply)
        reply->deleteLater();
}

RelayHttpClient::RelayHttpClient(
    RelayClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , network_(manager ? manager : &owned_network_)
{
    // Cookies are taken from the manager's signal and not in send(). With a manager passed in from
    // outside, replies to requests made by its other users reach this slot as well.
    connect(network_, &QNetworkAccessManager::finished, this,
        [this](QNetworkReply *reply) { adopt_cookie(reply); });
}

RelayHttpClient::~RelayHttpClient() = default;

void RelayHttpClient::adopt_cookie(QNetworkReply *reply)
{
    // The mark was set on the request in send() and travels with it, which is how the reply of an
    // anonymous look-up is recognised here.
    if (reply->request().attribute(kAnonymousAttribute).toBool())
        return;
    // The new value goes straight into config_, so the next request built by send() carries it;
    // the callback lets the owner learn of the change.
    native::adopt_session_cookie_from_set_cookie_headers(
        reply->rawHeaderPairs(), &config_.session_cookie, config_.on_session_cookie_rotated);
}

// Sends one request and waits for its outcome. The Exchange must be fresh: if no request can be
// built, sent stays false, and fail() uses that to tell a local refusal from a failed call.
void RelayHttpClient::send(Exchange &exchange, const QByteArray &verb, const QString &path,
    Body kind, const QByteArray &payload, bool anonymous, bool *timed_out)
{
    const QUrl url = native::service_url_for_path(config_.relay_http_base_url, QUrl(path));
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

    // Without a body the overload without data is used. The other kinds pass their payload even
    // when it is empty.
    QNetworkReply *reply = kind == Body::none
        ? network_->sendCustomRequest(*request, verb)
        : network_->sendCustomRequest(*request, verb, payload);
    // Stored before the wait, so the Exchange disposes of the reply on every way out of this
    // function.
    exchange.reply = reply;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // QTimer takes an int. A configured 3000000000 ms would turn negative in the conversion, so it
    // is capped at 2147483647.
    limit.start(static_cast<int>(std::min<quint32>(
        config_.http_timeout_ms, static_cast<quint32>(std::numeric_limits<int>::max()))));
    // A reply that is already done will not signal again, and the loop would then run until the
    // time limit for nothing.
    if (!reply->isFinished())
        loop.exec(QEventLoop::AllEvents);
    if (!reply->isFinished()) {
        if (timed_out)
            *timed_out = true;
        // abort() makes the reply finish at once, so a status or partial body could be mistaken
        // for an answer. Status 0 with an empty body marks that none arrived.
        reply->abort();
        exchange.body.clear();
        exchange.http_status = 0;
        return;
    }
    exchange.body = reply->readAll();
    // The attribute is missing when the connection failed before a response, and toInt() then
    // gives 0.
    exchange.http_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument document = QJsonDocument::fromJson(exchange.body);
    // Anything else, such as an array or an HTML page, leaves the object empty. Field reads then
    // give empty values, and the checks of the calling method decide.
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

// Picks the category by precedence, and the order of the tests matters. With no special failure
// kind, an unknown server code gives server_error at status 503 but unknown at 404, and a 404
// without a code gives invalid_transition. The error argument is also an output: when blank it
// receives the code the failure classifier found.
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
    // Tested before the rate limit, because a reply may match both and the quota is the more
    // specific reason.
    if (mapped == C::quota_exceeded)
        return C::quota_exceeded;
    if (failure.kind == native::HttpFailureKind::RateLimited)
        return C::rate_limited;
    // A server code that is recognised says more than the status does, so it wins over the general
    // tests below.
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

// A template because the result types are separate but share these field names. The caller has
// already stored the HTTP status when a request was sent; only the refused case sets it here.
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
    // Read first, so that the text from the service takes precedence over the one classify() would
    // fill in.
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
    // The HTTP route is optional: a reply without it is still a success, while a missing socket
    // address is not.
    result.ok = is_2xx(exchange.http_status) && !result.ws_url.isEmpty();
    QString route = text_of(exchange.object, "lb_http_route");
    if (!route.isEmpty()) {
        // A bare "host/x" would parse as a relative path and "host:8080" as a scheme. The leading
        // slashes make the first part a host.
        if (!route.contains(QLatin1String("://")) && !route.startsWith(QLatin1Char('/')))
            route.prepend(QLatin1String("//"));
        QUrl url(route, QUrl::TolerantMode);
        // A route with a host takes only the scheme from the base address; one that starts with a
        // single slash takes the host and port as well.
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
    // A blank team is left out of the form altogether, so the service does not receive an empty
    // value.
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
    // Both values are required: a 200 with a blank code or id is treated as a failure.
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
    // Each of the three values is optional. The blank ones are skipped, so a caller may identify
    // the authorization by whichever it holds.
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
        // When the reply does not say, the status decides: 202 means accepted but not yet done, so
        // it counts as not released, while any other 2xx counts as released.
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
    // The status alone decides. The released field is not touched by a renewal and keeps its
    // default.
    result.ok = is_2xx(exchange.http_status);
    if (!result.ok)
        fail(result, exchange);
    return result;
}

CreateRelaySessionResult RelayHttpClient::create_transfer_session(
    const CreateRelaySessionRequest &request)
{
    QJsonObject body { { QStringLiteral("file_size"), request.file_size } };
    // Optional fields are tested untrimmed here, so a value made only of blanks is sent as it is,
    // unlike in the form calls above.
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
    // Success rests on the status alone. A missing id or token comes back as an empty string, so a
    // caller that needs one has to test it.
    result.ok = is_2xx(exchange.http_status);
    result.transfer_id = text_of(reply, "transfer_id");
    result.relay_session_token = text_of(reply, "relay_session_token");
    // An absent, fractional or out-of-range time becomes 0 and does not fail the call.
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
    // A size of 0 or less stands for "not given" and is left out of the request.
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
    // The purpose of the call is a new token, so a 2xx reply without one counts as failed.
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
    // Unusable input is refused before anything is sent, so http_status keeps its default. An
    // expected revision of 0 is accepted and a negative one is not.
    if (hash.isEmpty() || !canonical_uuid_text(request.transfer_id)
        || !canonical_base64url(
            QJsonValue(request.encrypted_descriptor), kDescriptorMinBytes, kDescriptorMaxBytes)
        || request.expected_revision < 0) {
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = kInvalidSingleLink;
        return result;
    }
    Exchange exchange;
    // Only the hash of the locator appears in the request; the locator itself is not sent.
    send_json(exchange, "PUT", QStringLiteral("/api/v1/relay-single-links/") + hash,
        { { QStringLiteral("transfer_id"), request.transfer_id },
            { QStringLiteral("encrypted_descriptor"), request.encrypted_descriptor },
            { QStringLiteral("expected_revision"), request.expected_revision } });
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.transfer_id = text_of(reply, "transfer_id");
    result.revision = positive_safe_integer(reply.value(QLatin1String("revision")));
    result.expires_at = positive_safe_integer(reply.value(QLatin1String("expires_at")));
    // The service must name the same transfer again. A revision or expiry that is missing or not a
    // positive integer was read as 0 and fails here.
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
    // The last argument makes the look-up anonymous: no session cookie goes out, and one in the
    // reply is ignored.
    send(exchange, "GET", QStringLiteral("/api/v1/relay-single-links/") + hash, Body::none, {},
        true);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    result.transfer_id = text_of(reply, "transfer_id");
    result.encrypted_descriptor = text_of(reply, "encrypted_descriptor");
    result.revision = positive_safe_integer(reply.value(QLatin1String("revision")));
    result.expires_at = positive_safe_integer(reply.value(QLatin1String("expires_at")));
    // The raw string was already copied above whether or not it is well formed, so the descriptor
    // may be used only when the result is ok.
    const bool descriptor_valid = canonical_base64url(
        reply.value(QLatin1String("encrypted_descriptor")), kDescriptorMinBytes, kDescriptorMaxBytes)
                                      .has_value();
    result.ok = is_2xx(exchange.http_status) && canonical_uuid_text(result.transfer_id)
        && result.revision > 0 && result.expires_at > 0 && descriptor_valid;
    if (result.ok)
        return result;
    // A 408 is the service giving up on the wait: a network matter whatever its body says.
    if (exchange.sent && exchange.http_status == 408) {
        // fail() is bypassed here because classify() would let a recognised code in the body
        // decide the category.
        result.error = text_of(reply, "error");
        result.error_category = RelayErrorCategory::network_error;
        return result;
    }
    // The fixed error text applies only when no request could be built; otherwise the text comes
    // from the reply.
    fail(result, exchange, kInvalidSingleLink);
    return result;
}

CreateRelayBundleResult RelayHttpClient::create_bundle(const CreateRelayBundleRequest &request)
{
    CreateRelayBundleResult result;
    // These are binary hashes of 32 bytes. One with another length, such as an empty one, stops
    // the call with relay_hash_failed before anything is sent.
    bool sized = request.locator_hash.size() == 32 && request.finalize_capability_hash.size() == 32
        && request.cancel_capability_hash.size() == 32;
    QJsonArray children;
    for (const CreateRelayBundleChildRequest &child : request.children) {
        sized = sized && child.uploader_grant_hash.size() == 32
            && child.receiver_capability_hash.size() == 32;
        // Sizes travel as decimal strings because a reader that keeps JSON numbers as doubles
        // would turn 9007199254740993 into 9007199254740992.
        children.append(QJsonObject { { QStringLiteral("ordinal"), child.ordinal },
            { QStringLiteral("child_transfer_id"), child.child_transfer_id },
            { QStringLiteral("file_size"), QString::number(child.file_size) },
            { QStringLiteral("uploader_grant_hash"), hex_of(child.uploader_grant_hash) },
            { QStringLiteral("receiver_capability_hash"), hex_of(child.receiver_capability_hash) } });
    }
    if (!sized) {
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = QStringLiteral("relay_hash_failed");
        return result;
    }
    // The bundle id is sent as the parent transfer id too, and the reply is later required to show
    // the same value in both places.
    QJsonObject body { { QStringLiteral("bundle_id"), request.bundle_id },
        { QStringLiteral("parent_transfer_id"), request.bundle_id },
        { QStringLiteral("workspace_id"), request.workspace_id },
        { QStringLiteral("total_size"), QString::number(request.total_size) },
        { QStringLiteral("locator_hash"), hex_of(request.locator_hash) },
        { QStringLiteral("manifest_ciphertext"), relay_base64url_encode(request.manifest_ciphertext) },
        { QStringLiteral("finalize_capability_hash"), hex_of(request.finalize_capability_hash) },
        { QStringLiteral("cancel_capability_hash"), hex_of(request.cancel_capability_hash) },
        { QStringLiteral("children"), children } };
    if (!request.fp_auth_code.isEmpty())
        body.insert(QStringLiteral("fp_auth_code"), request.fp_auth_code);
    if (!request.dero_zaru_reservation_id.isEmpty())
        body.insert(QStringLiteral("dero_zaru_reservation_id"), request.dero_zaru_reservation_id);

    Exchange exchange;
    send_json(exchange, "POST", QStringLiteral("/api/v1/relay-bundles"), body);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    read_bundle_head(reply, result);
    const std::optional<QUrl> route = relay_bundle_transfer_route(reply.value(QLatin1String("transfer_url")));
    const std::optional<int> limit = stream_limit(reply.value(QLatin1String("max_concurrent_relay_streams")));

    const QJsonValue listed = reply.value(QLatin1String("children"));
    bool children_valid = listed.isArray();
    // A value that is not an array converts to an empty list, so the loop does not run and
    // children_valid stays false.
    const QJsonArray elements = listed.toArray();
    std::set<qint64> ordinals;
    QSet<QString> ids;
    for (qsizetype i = 0; children_valid && i < elements.size(); ++i) {
        const QJsonObject element = elements.at(i).toObject();
        const std::optional<qint64> ordinal = safe_nonnegative(element.value(QLatin1String("ordinal")));
        const std::optional<qint64> size
            = canonical_nonnegative_i64(element.value(QLatin1String("file_size")));
        const std::optional<qint64> expires
            = safe_nonnegative(element.value(QLatin1String("relay_token_expires_at")));
        const QString id = text_of(element, "child_transfer_id");
        // The index is tested against the request before at(i) is reached below, since reading
        // past the end is not allowed. A reply with more children than were sent is therefore
        // invalid.
        children_valid = elements.at(i).isObject() && i < request.children.size() && ordinal
            && *ordinal <= kMaxInt && size && *size > 0 && expires && *expires > 0
            && canonical_uuid_text(id) && text_of(element, "status") == QLatin1String("pending")
            && canonical_nonempty_token(element.value(QLatin1String("relay_session_token")));
        if (!children_valid)
            break;
        const CreateRelayBundleChildRequest &sent = request.children.at(i);
        // Children must come back in the order sent, with the same id and size. With ordinals 0
        // and 1 sent, a reply listing 1 first fails at the first element. The two sets refuse
        // repeated values.
        children_valid = *ordinal == sent.ordinal && id == sent.child_transfer_id
            && *size == sent.file_size && ordinals.insert(*ordinal).second && !ids.contains(id);
        if (!children_valid)
            break;
        ids.insert(id);
        // Entries accepted before a later one fails stay in the result, so the list is complete
        // only when ok is true.
        result.children.append({ static_cast<int>(*ordinal), id, *size, QStringLiteral("pending"),
            text_of(element, "relay_session_token"), *expires });
    }
    if (route)
        result.transfer_url = *route;
    if (limit)
        result.max_concurrent_relay_streams = *limit;
    // The loop cannot notice a list that is too short: with three children sent and two returned,
    // each passes on its own and only this count comparison fails.
    result.ok = is_2xx(exchange.http_status) && canonical_uuid_text(result.parent_transfer_id)
        && result.bundle_id == request.bundle_id && result.parent_transfer_id == request.bundle_id
        && result.status == QLatin1String("pending") && !result.relay_vertical.trimmed().isEmpty()
        && route && limit && children_valid && elements.size() == request.children.size()
        && result.children.size() == request.children.size();
    if (!result.ok)
        fail(result, exchange);
    return result;
}

CreateRelayBundleResult RelayHttpClient::refresh_bundle(const RefreshRelayBundleRequest &request)
{
    QJsonObject body;
    if (!request.dero_zaru_reservation_id.trimmed().isEmpty())
        body.insert(QStringLiteral("dero_zaru_reservation_id"), request.dero_zaru_reservation_id.trimmed());
    CreateRelayBundleResult result;
    Exchange exchange;
    send_json(exchange, "POST", bundle_path(request.bundle_id, "refresh"), body);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    read_bundle_head(reply, result);
    // The status decides which shape the reply must have. A pending bundle needs its route, limit
    // and children; the closing states must not carry them; any other status leaves shape_valid
    // false.
    const bool open = result.status == QLatin1String("pending");
    const bool closing = result.status == QLatin1String("finalizing")
        || result.status == QLatin1String("completed") || result.status == QLatin1String("cancelled");

    bool shape_valid = false;
    if (open) {
        const std::optional<QUrl> route
            = relay_bundle_transfer_route(reply.value(QLatin1String("transfer_url")));
        const std::optional<int> limit
            = stream_limit(reply.value(QLatin1String("max_concurrent_relay_streams")));
        const QJsonValue listed = reply.value(QLatin1String("children"));
        bool children_valid = listed.isArray();
        // Starting at -1 lets ordinal 0 pass. The list must rise strictly, so 0, 2, 5 is accepted
        // and 0, 2, 2 is not. Gaps are allowed, as there is no list of sent children to compare
        // with.
        qint64 previous = -1;
        QSet<QString> ids;
        for (const QJsonValue &entry : listed.toArray()) {
            const QJsonObject element = entry.toObject();
            const std::optional<qint64> ordinal = safe_nonnegative(element.value(QLatin1String("ordinal")));
            const std::optional<qint64> size
                = canonical_nonnegative_i64(element.value(QLatin1String("file_size")));
            const QString id = text_of(element, "child_transfer_id");
            const QString status = text_of(element, "status");
            children_valid = entry.isObject() && ordinal && *ordinal <= kMaxInt && *ordinal > previous
                && size && *size > 0 && canonical_uuid_text(id) && !ids.contains(id);
            CreateRelayBundleChildResult child;
            if (children_valid && status == QLatin1String("pending")) {
                const std::optional<qint64> expires
                    = safe_nonnegative(element.value(QLatin1String("relay_token_expires_at")));
                // A child still pending is useful only with a token and its expiry, so both are
                // required.
                children_valid = expires && *expires > 0
                    && canonical_nonempty_token(element.value(QLatin1String("relay_session_token")));
                child.relay_session_token = text_of(element, "relay_session_token");
                child.relay_token_expires_at = expires.value_or(0);
            } else if (children_valid) {
                // A child that has ended must have one of these states and must not carry a token
                // or an expiry; even a null value under either name counts as present.
                children_valid = (status == QLatin1String("delivered")
                                     || status == QLatin1String("cancelled")
                                     || status == QLatin1String("failed"))
                    && !element.contains(QLatin1String("relay_session_token"))
                    && !element.contains(QLatin1String("relay_token_expires_at"));
            }
            // The failing child is not added, and the flag stays false because the loop ends here.
            if (!children_valid)
                break;
            previous = *ordinal;
            ids.insert(id);
            child.ordinal = static_cast<int>(*ordinal);
            child.child_transfer_id = id;
            child.file_size = *size;
            child.status = status;
            result.children.append(child);
        }
        if (route)
            result.transfer_url = *route;
        if (limit)
            result.max_concurrent_relay_streams = *limit;
        shape_valid = route && limit && !result.relay_vertical.trimmed().isEmpty() && children_valid;
    } else if (closing) {
        shape_valid = true;
        // The mere presence of one of these names contradicts a closing state, whatever its value.
        for (const char *key :
            { "children", "transfer_url", "relay_vertical", "max_concurrent_relay_streams" })
            shape_valid = shape_valid && !reply.contains(QLatin1String(key));
    }
    // The ids are checked in both shapes, so a reply about another bundle is refused even when it
    // is well formed.
    result.ok = is_2xx(exchange.http_status) && canonical_uuid_text(result.bundle_id)
        && result.bundle_id == request.bundle_id && result.parent_transfer_id == result.bundle_id
        && shape_valid;
    if (!result.ok)
        fail(result, exchange);
    return result;
}

RelayBundleOperationResult RelayHttpClient::finalize_bundle(const FinalizeRelayBundleRequest &request)
{
    RelayBundleOperationResult result;
    Exchange exchange;
    // The capability itself is sent here, while create_bundle() sent only its hash, which lets the
    // service compare the two.
    send_json(exchange, "POST", bundle_path(request.bundle_id, "finalize"),
        { { QStringLiteral("finalize_capability"),
            relay_base64url_encode(request.finalize_capability) } });
    result.http_status = exchange.http_status;
    const QJsonValue finalized = exchange.object.value(QLatin1String("finalized"));
    // A 2xx status is not enough: the reply must hold a true boolean, so a missing field or the
    // string "true" is a failure.
    result.ok = is_2xx(exchange.http_status) && finalized.isBool() && finalized.toBool();
    if (result.ok)
        return result;
    fail(result, exchange);
    // This refusal can list how far each child got. children_reported is set only when that list
    // could be parsed, so an empty list can be told from an absent one. The result stays failed
    // either way.
    if (exchange.http_status == 409 && result.error == QLatin1String("relay_bundle_incomplete")) {
        if (auto children = native::parse_relay_bundle_delivery_statuses(
                exchange.object.value(QLatin1String("children")))) {
            result.children = std::move(*children);
            result.children_reported = true;
        }
    }
    return result;
}

RelayBundleOperationResult RelayHttpClient::cancel_bundle(const CancelRelayBundleRequest &request)
{
    RelayBundleOperationResult result;
    Exchange exchange;
    send_json(exchange, "POST", bundle_path(request.bundle_id, "cancel"),
        { { QStringLiteral("cancel_capability"), relay_base64url_encode(request.cancel_capability) } });
    result.http_status = exchange.http_status;
    // The body is not examined: any 2xx status counts as cancelled.
    result.ok = is_2xx(exchange.http_status);
    if (!result.ok)
        fail(result, exchange);
    return result;
}

FetchRelayBundleManifestResult RelayHttpClient::fetch_bundle_manifest(const QString &locator)
{
    FetchRelayBundleManifestResult result;
    // The locator must be exactly 16 bytes in canonical spelling. This matters because the text is
    // hashed, and another spelling of the same bytes would give another hash.
    if (locator != locator.trimmed() || !canonical_base64url(QJsonValue(locator), 16, 16)) {
        result.error_category = RelayErrorCategory::invalid_transition;
        result.error = kInvalidBundleLink;
        return result;
    }
    // The hash covers the locator's characters and not the 16 bytes they decode to.
    const QString hash = QString::fromLatin1(crypto::sha256(locator.toUtf8()).toHex());
    Exchange exchange;
    send(exchange, "GET", QStringLiteral("/api/v1/relay-bundles/") + hash, Body::none, {}, true,
        &result.timed_out);
    const QJsonObject &reply = exchange.object;
    result.http_status = exchange.http_status;
    // 0 means no network error, and it is also the value when no request could be built.
    result.network_error = exchange.reply ? static_cast<int>(exchange.reply->error()) : 0;

    // The body and the header may each ask for a wait, and the longer one wins: 2000 ms in the
    // body and a header of 5 seconds give 5000. A header date in the past is negative and cannot
    // shorten the body's wait.
    qint64 wait = safe_nonnegative(reply.value(QLatin1String("retry_after_ms"))).value_or(0);
    if (exchange.reply) {
        if (const auto header = retry_after_header_ms(exchange.reply->rawHeader("Retry-After")))
            wait = std::max(wait, *header);
    }
    result.retry_after_ms = wait > 0 ? static_cast<int>(std::min(wait, kMaxInt)) : 0;
    const int status = exchange.http_status;
    // These statuses are worth another attempt whatever the body says; other 4xx statuses are not.
    // With status 0 or 2xx the connection decides: a 200 cut off by the remote host is retryable,
    // but a complete 200 with unusable fields is not.
    if (status == 408 || status == 429 || (status >= 500 && status <= 599))
        result.retryable = true;
    else if (exchange.sent && (status == 0 || is_2xx(status)))
        result.retryable = result.timed_out || transient_network_error(result.network_error);

    result.bundle_id = text_of(reply, "bundle_id");
    const std::optional<QUrl> route = relay_bundle_transfer_route(reply.value(QLatin1String("transfer_url")));
    const std::optional<QByteArray> manifest = canonical_base64url(
        reply.value(QLatin1String("manifest_ciphertext")), kManifestMinBytes, kManifestMaxBytes);
    const std::optional<int> limit = stream_limit(reply.value(QLatin1String("max_concurrent_relay_streams")));
    const QJsonValue listed = reply.value(QLatin1String("children"));
    bool children_valid = listed.isArray();
    // As in refresh_bundle(), ordinals must rise strictly from 0 or more, which also rules out
    // duplicates.
    qint64 previous = -1;
    QSet<QString> ids;
    for (const QJsonValue &entry : listed.toArray()) {
        const QJsonObject element = entry.toObject();
        const std::optional<qint64> ordinal = safe_nonnegative(element.value(QLatin1String("ordinal")));
        const std::optional<qint64> size = canonical_nonnegative_i64(element.value(QLatin1String("file_size")));
        const QString id = text_of(element, "child_transfer_id");
        children_valid = entry.isObject() && ordinal && *ordinal <= kMaxInt && *ordinal > previous
            && size && *size > 0 && canonical_uuid_text(id) && !ids.contains(id);
        if (!children_valid)
            break;
        previous = *ordinal;
        ids.insert(id);
        result.children.append({ static_cast<int>(*ordinal), id, *size });
    }
    // Usable parts are stored even when another part is invalid, so a filled field does not by
    // itself mean success.
    if (route)
        result.transfer_url = *route;
    if (manifest)
        result.manifest_ciphertext = *manifest;
    if (limit)
        result.max_concurrent_relay_streams = *limit;
    // A connection can break after a 2xx status has arrived, so the network error is tested as
    // well. An empty children array passes, while a missing one does not.
    result.ok = !result.timed_out && is_2xx(status) && result.network_error == 0
        && canonical_uuid_text(result.bundle_id) && route && manifest && limit && children_valid;
    if (!result.ok)
        fail(result, exchange, kInvalidBundleLink);
    return result;
}

} // namespace vorlen::desktop::relay
