#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

class QNetworkReply;

namespace vorlen::native {

enum class HttpFailureKind : std::int32_t {
    Other = 0,
    AuthenticationRequired = 1,
    CloudflareChallenge = 2,
    RateLimited = 3,
};

// A failed HTTP exchange as callers act on it: the kind, the server's code and category and
// one sentence to show.
struct HttpFailure
{
    HttpFailureKind kind = HttpFailureKind::Other;
    QString error_code;
    QString error_category;
    QString message;
};

// Pure function of the status, the body read, the Content-Type and cf-mitigated header
// values and the caller's fallback sentence. Never fails.
[[nodiscard]] HttpFailure classify_http_failure(int http_status, const QByteArray &body,
    const QByteArray &content_type, const QByteArray &cf_mitigated,
    const QString &fallback_message);
// Reads status and both headers from the reply; a null reply classifies status 0.
[[nodiscard]] HttpFailure classify_http_failure(
    const QNetworkReply *reply, const QByteArray &body, const QString &fallback_message);

[[nodiscard]] QString cloudflare_challenge_message();

// A service's error code or category, kept only when it is a plain token: at most 128
// characters of [A-Za-z0-9._:-] after trimming; anything else reads as empty. Every client
// passes a service's code through this before it is logged, stored or sent to the window.
[[nodiscard]] QString service_error_token(const QString &text);

} // namespace vorlen::native
