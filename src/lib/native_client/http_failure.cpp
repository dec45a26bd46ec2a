/*
 * Sorts a failed HTTP exchange into a kind and picks the sentence to show for it. The reply
 * overload only collects the status and headers; the other overload does the work and keeps no
 * state between calls. It reads code and category from the JSON body first, so the early returns
 * for 401, 429 and 403 carry them too. What is left takes its message from the JSON fields, then
 * from a plain-text body, then from the caller's fallback.
 */
#include "native_client/http_failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace vorlen::native {

namespace {

// Bounds the decoding and searching of a large body; a marker that starts beyond this many bytes
// is not found.
constexpr qsizetype kChallengeScanBytes = 65536;
constexpr qsizetype kRawMessageChars = 500;

QString json_text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

bool is_authentication_rejection(const QString &normalised)
{
    if (normalised.isEmpty())
        return false;
    static const char *const exact[] = {
        "unauthorized",
        "auth_expired",
        "login_required",
        "session_expired",
        "sign_in_required",
        "sign in required",
        "authentication_expired",
        "authentication required",
    };
    for (const char *word : exact) {
        if (normalised == QLatin1String(word))
            return true;
    }
    // Word order and the words between don't matter: "your session has expired" matches. The text
    // must already be lower case, and "sign-in required" fails because of the hyphen.
    return (normalised.contains(QLatin1String("sign in"))
               && normalised.contains(QLatin1String("required")))
        || (normalised.contains(QLatin1String("session"))
            && normalised.contains(QLatin1String("expired")));
}

bool looks_like_edge_challenge(const QByteArray &body)
{
    const QString text = QString::fromUtf8(body.left(kChallengeScanBytes));
    static const char *const markers[]
        = { "Just a moment", "__cf_chl", "challenge-platform", "cf_chl" };
    for (const char *marker : markers) {
        if (text.contains(QLatin1String(marker), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

QString service_error_token(const QString &text)
{
    static const QRegularExpression kToken(QStringLiteral("\\A[A-Za-z0-9._:-]{1,128}\\z"));
    const QString trimmed = text.trimmed();
    return kToken.match(trimmed).hasMatch() ? trimmed : QString();
}

QString cloudflare_challenge_message()
{
    return QStringLiteral("Cloudflare blocked the app request before VorlenFile could process "
                          "it. Try again. If this continues, contact VorlenFile Support.");
}

HttpFailure classify_http_failure(int http_status, const QByteArray &body,
    const QByteArray &content_type, const QByteArray &cf_mitigated, const QString &fallback_message)
{
    HttpFailure failure;

    QJsonParseError parse_error {};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse_error);
    // A body that fails to parse leaves the document null, so error_object is empty and
    // json_text() returns an empty string for each key.
    const bool parsed = parse_error.error == QJsonParseError::NoError;

    const QString lowered_type = QString::fromLatin1(content_type).toLower();
    // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json", which the
    // suffix test below accepts.
    const QString media_type = lowered_type.section(QLatin1Char(';'), 0, 0).trimmed();
    // The declared type counts even when parsing failed, which keeps broken JSON from being shown
    // as raw text further down. A parsed object or array counts whatever its declared type.
    const bool body_is_json = media_type == QLatin1String("application/json")
        || media_type == QLatin1String("text/json") || media_type.endsWith(QLatin1String("+json"))
        || (parsed && (document.isObject() || document.isArray()));

    const QJsonObject error_object = document.isObject() ? document.object() : QJsonObject();
    failure.error_category = json_text(error_object, "error_category").trimmed();
    failure.error_code = json_text(error_object, "error").trimmed();
    // Also reached when "error" is present but blank or not a string, such as a nested object.
    if (failure.error_code.isEmpty())
        failure.error_code = json_text(error_object, "code").trimmed();

    if (http_status == 401) {
        failure.kind = HttpFailureKind::AuthenticationRequired;
        failure.message = QStringLiteral("Sign in required");
        return failure;
    }
    if (http_status == 429) {
        failure.kind = HttpFailureKind::RateLimited;
        failure.message = QStringLiteral("Request was rate limited. Wait a moment and try again.");
        return failure;
    }
    // The challenge test comes before the wording test, so a challenge page is not reported as a
    // missing sign-in. Either the header or a marker in the body is enough.
    if (http_status == 403) {
        if (QString::fromLatin1(cf_mitigated)
                    .trimmed()
                    .compare(QLatin1String("challenge"), Qt::CaseInsensitive)
                == 0
            || looks_like_edge_challenge(body)) {
            failure.kind = HttpFailureKind::CloudflareChallenge;
            failure.message = cloudflare_challenge_message();
            return failure;
        }
        // Each key is tested, not just the first one filled: "message" may be general while "code"
        // says "session_expired".
        for (const char *key : { "message", "detail", "error", "code" }) {
            if (is_authentication_rejection(json_text(error_object, key).trimmed().toLower())) {
                failure.kind = HttpFailureKind::AuthenticationRequired;
                failure.message = QStringLiteral("Sign in required");
                return failure;
            }
        }
    }

    // The first key with non-blank text wins, so a readable message is preferred to a bare code.
    for (const char *key : { "message", "detail", "error", "code" }) {
        failure.message = json_text(error_object, key).trimmed();
        if (!failure.message.isEmpty())
            break;
    }
    if (failure.message.isEmpty() && !body_is_json
        && !lowered_type.contains(QLatin1String("text/html"))) {
        const QByteArray trimmed = body.trimmed();
        // Catches HTML sent under another content type or none. Lowering the first 64 bytes makes
        // the prefix test ignore case without copying the whole body.
        const QByteArray head = trimmed.left(64).toLower();
        // Decoding comes before the cut, so the limit counts QString characters and can't split a
        // multi-byte UTF-8 sequence.
        if (!head.startsWith("<!doctype html") && !head.startsWith("<html"))
            failure.message = QString::fromUtf8(trimmed).trimmed().left(kRawMessageChars);
    }
    if (failure.message.isEmpty())
        failure.message = fallback_message;
    return failure;
}

HttpFailure classify_http_failure(
    const QNetworkReply *reply, const QByteArray &body, const QString &fallback_message)
{
    if (!reply)
        return classify_http_failure(0, body, {}, {}, fallback_message);
    // Without an HTTP status, as after a failed connection, the attribute is invalid and toInt()
    // gives 0, which matches none of the special statuses.
    return classify_http_failure(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
        body, reply->rawHeader("Content-Type"), reply->rawHeader("cf-mitigated"), fallback_message);
}

} // namespace vorlen::native
