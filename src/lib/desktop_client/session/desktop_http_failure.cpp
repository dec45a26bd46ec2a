/*
 * Turns a failed HTTP reply into the kind, code, category and message that the desktop clients
 * share. Both classify functions hand the work to the native library and pass its answer through
 * from_native(). The form that takes a reply also logs the outcome, while the form that takes
 * separate parts leaves logging to its caller.
 */
#include "desktop_client/session/desktop_http_failure.h"

#include "core/desktop_diagnostics.h"
#include "native_client/http_failure.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace vorlen::desktop {

namespace {

// Kinds cross over by number, so the native enum and DesktopHttpFailureKind must keep the same
// values: 2 becomes CloudflareChallenge, while 4 or -1 becomes Other.
DesktopHttpFailure from_native(native::HttpFailure failure)
{
    DesktopHttpFailure out;
    const auto kind = static_cast<std::int32_t>(failure.kind);
    out.kind = kind >= 1 && kind <= 3 ? static_cast<DesktopHttpFailureKind>(kind)
                                      : DesktopHttpFailureKind::Other;
    out.error_code = std::move(failure.error_code);
    out.error_category = std::move(failure.error_category);
    out.message = std::move(failure.message);
    return out;
}

} // namespace

DesktopHttpFailure classify_desktop_http_failure(int status, const QByteArray &body,
    const QByteArray &content_type, const QByteArray &cf_mitigated, const QString &fallback_message)
{
    return from_native(
        native::classify_http_failure(status, body, content_type, cf_mitigated, fallback_message));
}

DesktopHttpFailure classify_desktop_http_failure(
    const QNetworkReply *reply, const QByteArray &body, const QString &fallback_message)
{
    DesktopHttpFailure failure
        = from_native(native::classify_http_failure(reply, body, fallback_message));
    // A null reply has no status or URL to read, so it is classified but not logged.
    if (reply) {
        log_desktop_http_failure(
            failure, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->url());
    }
    return failure;
}

// The server's message and error code are left out of the log line.
void log_desktop_http_failure(const DesktopHttpFailure &failure, int status, const QUrl &url)
{
    VF_LOG_INFO("desktop_http failure kind={} status={} endpoint={}",
        desktop_http_failure_kind_to_string(failure.kind), status, diagnostic_endpoint(url));
}

QString desktop_http_failure_kind_to_string(DesktopHttpFailureKind kind)
{
    switch (kind) {
    case DesktopHttpFailureKind::AuthenticationRequired:
        return QStringLiteral("authentication_required");
    case DesktopHttpFailureKind::CloudflareChallenge:
        return QStringLiteral("cloudflare_challenge");
    case DesktopHttpFailureKind::RateLimited:
        return QStringLiteral("rate_limited");
    case DesktopHttpFailureKind::Other:
        // Leaving the switch here gives a value outside the enum the name "other" too.
        break;
    }
    return QStringLiteral("other");
}

QString desktop_cloudflare_challenge_message()
{
    return native::cloudflare_challenge_message();
}

} // namespace vorlen::desktop
