#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class QNetworkReply;
class QUrl;

namespace vorlen::desktop {

enum class DesktopHttpFailureKind : std::int32_t {
    Other = 0,
    AuthenticationRequired = 1,
    CloudflareChallenge = 2,
    RateLimited = 3,
};

// A failed HTTP reply as every REST client of the desktop library reports it.
struct DesktopHttpFailure
{
    DesktopHttpFailureKind kind = DesktopHttpFailureKind::Other;
    QString error_code;
    QString error_category;
    QString message;
};

// From parts of a reply; logs nothing.
[[nodiscard]] DesktopHttpFailure classify_desktop_http_failure(int status, const QByteArray &body,
    const QByteArray &content_type, const QByteArray &cf_mitigated,
    const QString &fallback_message);
// From a reply (may be null) and its body already read; logs one line for a non-null reply.
[[nodiscard]] DesktopHttpFailure classify_desktop_http_failure(
    const QNetworkReply *reply, const QByteArray &body, const QString &fallback_message);
// The line the reply form logs, for a reply read without the network manager.
void log_desktop_http_failure(const DesktopHttpFailure &failure, int status, const QUrl &url);
[[nodiscard]] QString desktop_http_failure_kind_to_string(DesktopHttpFailureKind kind);
[[nodiscard]] QString desktop_cloudflare_challenge_message();

} // namespace vorlen::desktop
