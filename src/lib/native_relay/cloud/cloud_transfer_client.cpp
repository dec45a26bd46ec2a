/*
 * Turns each management operation on saved cloud transfers into at most one blocking HTTP request,
 * and gives back either the reply object or an error in this client's own words. The public
 * methods only shape a Request; perform() checks the origin and the session, builds the URL,
 * sends, takes over a rotated cookie and classifies the reply. Operations on a single transfer
 * pass through transfer_request first, which refuses a malformed id. The session cookie in config_
 * is the state shared between calls: a reply may replace it, and the next request carries the new
 * one.
 */
#include "native_relay/cloud/cloud_transfer_client.h"

#include "core/desktop_diagnostics.h"
#include "native_client/http_failure.h"
#include "native_client/serialized_http_client.h"
#include "native_client/session_cookie.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkRequest>
#include <QUuid>

#include <utility>

namespace vorlen::native {

namespace {

using desktop::diagnostic_endpoint;
using desktop::diagnostic_fingerprint;
using desktop::diagnostic_text;

// Must equal the literal in the QT_TRANSLATE_NOOP calls below: the macro only marks text for
// extraction, and translate() finds a sentence by its context and source text.
constexpr const char *kContext = "CloudTransferClient";
constexpr std::int64_t kMaxReplyBytes = 2097152;

const char *const kUnavailableText
    = QT_TRANSLATE_NOOP("CloudTransferClient", "Cloud transfer service is unavailable.");
const char *const kSignInText
    = QT_TRANSLATE_NOOP("CloudTransferClient", "Sign in to manage Cloud transfers.");
const char *const kInvalidTransferText
    = QT_TRANSLATE_NOOP("CloudTransferClient", "Choose a valid Cloud transfer.");
const char *const kFailedText
    = QT_TRANSLATE_NOOP("CloudTransferClient", "Cloud transfer request failed. Try again.");

const QString kClientTransfersPath = QStringLiteral("/api/v1/cloud-transfers");
const QString kWorkspaceKey = QStringLiteral("workspace_id");

QString translated(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

// For failures found before anything is sent: ok stays false, http_status stays 0 and the body is
// empty. A caller that needs another flag sets it on the returned value, as the session check in
// perform() does.
CloudTransferResult local_failure(const char *code, const char *text)
{
    CloudTransferResult result;
    result.error_code = QString::fromLatin1(code);
    result.error_message = translated(text);
    return result;
}

// The id "private" goes out as "private_workspace", any other id trimmed. A blank id becomes empty
// text, and encode_query then leaves workspace_id out of the URL.
QString workspace_query_value(const QString &workspace_id)
{
    if (workspace_id == QLatin1String("private"))
        return QStringLiteral("private_workspace");
    return workspace_id.trimmed();
}

QJsonObject workspace_query(const QString &workspace_id)
{
    return QJsonObject { { kWorkspaceKey, workspace_query_value(workspace_id) } };
}

// Numbers are written as whole decimals, so a limit of 50 gives "50"; a fraction such as 1.5 has
// no qint64 form and gives the fallback "0". Booleans, nulls, arrays and objects give empty text,
// which encode_query skips.
QString query_text(const QJsonValue &value)
{
    if (value.isDouble())
        return QString::number(value.toInteger(0));
    return value.isString() ? value.toString() : QString();
}

// Every character but the unreserved ones is escaped, so a value can never add a parameter
// ("&", "=") or change its meaning ("+" read as a space).
QString encode_query(const QJsonObject &query)
{
    // Percent-encoding leaves pure ASCII, so fromLatin1 loses nothing at the end. Cursor "a+b"
    // with limit 20 gives "cursor=a%2Bb&limit=20"; the keys come out sorted because QJsonObject
    // iterates in key order.
    QByteArray encoded;
    for (auto it = query.constBegin(); it != query.constEnd(); ++it) {
        const QString text = query_text(it.value());
        if (text.isEmpty())
            continue;
        if (!encoded.isEmpty())
            encoded += '&';
        encoded += QUrl::toPercentEncoding(it.key()) + '=' + QUrl::toPercentEncoding(text);
    }
    return QString::fromLatin1(encoded);
}

// Qt drops whatever follows a 204's headers, so a 204 that carried a body is known only by
// what its headers announced.
bool announces_content(const RawHeaderPairs &headers)
{
    // A Content-Length of 0 means no content, whereas a Transfer-Encoding header counts whatever
    // its value, since it gives no length to compare.
    for (const auto &[name, value] : headers) {
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 && value.trimmed() != "0")
            return true;
        if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray header_value(const RawHeaderPairs &headers, const char *wanted)
{
    for (const auto &[name, value] : headers) {
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            return value;
    }
    return QByteArray();
}

// QUuid::fromString also reads a braced id, so the parsed value is written back without braces and
// compared with the input; a braced id and the null UUID both fail. What passes holds only hex
// digits and hyphens, so the id can go into the URL path unescaped and cannot add a segment or a
// query.
bool transfer_id_is_canonical(const QString &transfer_id)
{
    const QUuid uuid = QUuid::fromString(transfer_id);
    return !uuid.isNull()
        && uuid.toString(QUuid::WithoutBraces).compare(transfer_id, Qt::CaseInsensitive) == 0;
}

} // namespace

bool cloud_transfer_origin_is_usable(const QUrl &url, bool allow_local_http)
{
    if (!url.isValid())
        return false;
    const QString host = url.host(QUrl::FullyDecoded);
    if (host.isEmpty() || !url.userInfo().isEmpty() || url.hasFragment())
        return false;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("https"))
        return true;
    const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("::1")
        || host == QLatin1String("localhost");
    return scheme == QLatin1String("http") && allow_local_http && loopback;
}

CloudTransferClient::CloudTransferClient(
    CloudTransferClientConfig config, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , config_(std::move(config))
    , http_(std::make_unique<SerializedHttpClient>(manager))
{
}

// Defined here because unique_ptr needs the complete SerializedHttpClient to delete it, and the
// header only forward-declares that class.
CloudTransferClient::~CloudTransferClient() = default;

CloudTransferResult CloudTransferClient::options(const QString &workspace_id)
{
    // The last value, false, lets this operation run without a session; a configured cookie is
    // still handed to the request builder.
    return perform({ "options", "GET", kClientTransfersPath + QStringLiteral("/options"), QString(),
        workspace_query(workspace_id), QJsonObject(), false });
}

CloudTransferResult CloudTransferClient::list(const QJsonObject &filters)
{
    static const char *const keys[]
        = { "cleanup_state", "cursor", "funding", "limit", "sort", "workspace_id" };
    QJsonObject query;
    // Copying by name keeps unknown keys out of the URL. An absent key is skipped, and a
    // workspace_id that is not a string goes through unmapped.
    for (const char *key : keys) {
        const QString name = QString::fromLatin1(key);
        if (!filters.contains(name))
            continue;
        const QJsonValue value = filters.value(name);
        query.insert(name,
            name == kWorkspaceKey && value.isString() ? workspace_query_value(value.toString())
                                                      : value);
    }
    return perform({ "list", "GET", kClientTransfersPath, QString(), query, QJsonObject(), true });
}

CloudTransferResult CloudTransferClient::metadata(
    const QString &transfer_id, const QString &workspace_id)
{
    return transfer_request("get", "GET", transfer_id, workspace_id, QString(), QJsonObject());
}

CloudTransferResult CloudTransferClient::rename(
    const QString &transfer_id, const QString &workspace_id, const QString &friendly_name)
{
    return transfer_request("rename", "POST", transfer_id, workspace_id, QStringLiteral("/name"),
        QJsonObject { { QStringLiteral("friendly_name"), friendly_name } });
}

CloudTransferResult CloudTransferClient::extend_expiry(
    const QString &transfer_id, const QString &workspace_id, std::int64_t expires_at)
{
    // The cast picks one QJsonValue constructor: where std::int64_t is long rather than long long,
    // the conversion would be ambiguous.
    return transfer_request("expiry", "POST", transfer_id, workspace_id, QStringLiteral("/expiry"),
        QJsonObject { { QStringLiteral("expires_at"), static_cast<qint64>(expires_at) } });
}

CloudTransferResult CloudTransferClient::revoke(
    const QString &transfer_id, const QString &workspace_id)
{
    return transfer_request(
        "revoke", "DELETE", transfer_id, workspace_id, QString(), QJsonObject());
}

CloudTransferResult CloudTransferClient::transfer_request(const char *operation,
    const QByteArray &method, const QString &transfer_id, const QString &workspace_id,
    const QString &path_suffix, const QJsonObject &body)
{
    // Tested before perform(), so a bad id is reported as invalid_request even when the session is
    // missing too.
    if (!transfer_id_is_canonical(transfer_id))
        return local_failure("invalid_request", kInvalidTransferText);
    // As given: the service reads an id in either case.
    return perform(
        { operation, method, kClientTransfersPath + QLatin1Char('/') + transfer_id + path_suffix,
            transfer_id, workspace_query(workspace_id), body, true });
}

CloudTransferResult CloudTransferClient::perform(const Request &request)
{
    // Comes first so that the session cookie is never put on a request to an origin the rule
    // refuses.
    if (!cloud_transfer_origin_is_usable(config_.api_base_url, config_.allow_local_http)) {
        VF_LOG_WARNING("cloud_transfer_client refused op={} endpoint={}", request.operation,
            diagnostic_endpoint(config_.api_base_url));
        return local_failure("endpoint_unavailable", kUnavailableText);
    }
    if (request.require_session && config_.session_cookie.isEmpty()) {
        CloudTransferResult result = local_failure("authentication_required", kSignInText);
        result.authentication_required = true;
        return result;
    }

    QUrl url = service_url_for_path(config_.api_base_url, QUrl(request.path, QUrl::TolerantMode));
    const QString query = encode_query(request.query);
    // A null string removes the query, while an empty one would leave a bare "?" at the end of the
    // URL. Strict mode takes the text as already encoded, so the escapes made by encode_query stay
    // as they are.
    url.setQuery(query.isEmpty() ? QString() : query, QUrl::StrictMode);
    std::optional<QNetworkRequest> built
        = build_session_request(url, config_.session_cookie, config_.allow_local_http);
    if (!built)
        return local_failure("endpoint_unavailable", kUnavailableText);
    built->setRawHeader("Accept", "application/json");

    const int timeout_ms = config_.timeout_ms;
    SerializedHttpResponse response;
    if (request.method == "DELETE") {
        response = http_->remove(*built, timeout_ms, kMaxReplyBytes);
    } else if (request.method == "GET") {
        response = http_->get(*built, timeout_ms, kMaxReplyBytes);
    } else {
        built->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        response = http_->post(*built, QJsonDocument(request.body).toJson(QJsonDocument::Compact),
            timeout_ms, kMaxReplyBytes);
    }

    // Done before the status is looked at, so a cookie rotated by an error reply is kept as well.
    // Without a session this step is skipped, so a signed-out client does not gain one from a
    // reply.
    if (!config_.session_cookie.isEmpty())
        adopt_session_cookie_from_set_cookie_headers(
            response.headers, &config_.session_cookie, config_.session_cookie_rotated);

    CloudTransferResult result;
    result.http_status = response.http_status;
    result.authentication_required = response.http_status == 401;

    QJsonParseError parse_error {};
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parse_error);
    const bool is_object = parse_error.error == QJsonParseError::NoError && document.isObject();
    const bool status_ok = response.http_status >= 200 && response.http_status <= 299;
    const bool empty_no_content = response.http_status == 204 && response.body.isEmpty()
        && !announces_content(response.headers);
    // A good status is not enough: a 200 with an empty body or a JSON array is a failure, because
    // only a JSON object or a truly empty 204 counts as an answer.
    if (response.network_error == 0 && status_ok && (is_object || empty_no_content)) {
        result.ok = true;
        if (is_object)
            result.body = document.object();
        VF_LOG_INFO("cloud_transfer_client ok op={} transfer_fp={} endpoint={} status={} "
                    "elapsed_ms={}",
            request.operation,
            request.transfer_id.isEmpty() ? QString() : diagnostic_fingerprint(request.transfer_id),
            diagnostic_endpoint(url), result.http_status, response.elapsed_ms);
        return result;
    }

    // The service's own "message" or "detail" never reaches the caller: only its code is kept,
    // and the sentence is one of ours.
    // The edge marks a challenge in its headers as often as in its page.
    const HttpFailure failure = classify_http_failure(response.http_status, response.body,
        header_value(response.headers, "Content-Type"), header_value(response.headers, "cf-mitigated"),
        translated(kFailedText));
    // The code is outside input too: filtered before it is logged or handed on.
    const QString code = service_error_token(failure.error_code);
    result.error_code = code.isEmpty() ? QStringLiteral("cloud_transfer_request_failed") : code;
    result.forbidden = response.http_status == 403 && failure.kind == HttpFailureKind::Other;
    // For a recognised kind the classifier's sentence is the translation key, under this client's
    // context; without an entry, translate() returns the sentence itself. The temporary from
    // toUtf8 lives until the call has returned.
    result.error_message = failure.kind == HttpFailureKind::Other
        ? translated(kFailedText)
        : QCoreApplication::translate(kContext, failure.message.toUtf8().constData());
    VF_LOG_WARNING("cloud_transfer_client failed op={} transfer_fp={} endpoint={} status={} "
                   "network_error={} error_code={} elapsed_ms={}",
        request.operation,
        request.transfer_id.isEmpty() ? QString() : diagnostic_fingerprint(request.transfer_id),
        diagnostic_endpoint(url), result.http_status, response.network_error,
        diagnostic_text(result.error_code), response.elapsed_ms);
    return result;
}

} // namespace vorlen::native
